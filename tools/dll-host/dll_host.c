/* dll-host DLL ADDRESS PORT: loads the library with LoadLibraryW, finds all nineteen
 * functions with GetProcAddress, connects over TCP, completes one request (the simulator
 * echoes its body) and disconnects. Exit code 0 on success. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "orvclient/orvclient.h"

/* This list drives both the pointer declarations and the lookup in findAll, so a name added here
   gets a pointer called p plus the name and a check that the library exports it. The number in the
   success message in main is written by hand and has to follow the list. */
#define FUNCTIONS(X)                                                                                                \
    X(OrvCreateLinkTcp)                                                                                             \
    X(OrvCreateLinkUdp) X(OrvCreateLinkCirronet) X(OrvActivateLink) X(OrvConnectLinkEx) X(OrvConnectLink)           \
        X(OrvConnectLinkUdp) X(OrvConnectLinkCirronet) X(OrvDisconnectLink) X(OrvSetupConnection)                   \
            X(OrvDeleteConnection) X(OrvSendRequest) X(OrvSendEvent) X(OrvGetServerProtocolInfo) X(SwitchLinkToTcp) \
                X(SwitchLinkToUdp) X(SwitchLinkToCirronet) X(SetRawCallbacks) X(SetClientTraceCallbacks)

/* One pointer per function, typed from the header's declaration. */
#define DECLARE(name) static __typeof__(&name) p##name;
FUNCTIONS(DECLARE)

static int findAll(HMODULE library) {
    /* Missing names are counted instead of ending at the first one, so a single run reports them
       all. */
    int missing = 0;
/* The cast passes through void (*)(void) because the type GetProcAddress returns differs from each
   function's real type. */
#define FIND(name)                                                               \
    p##name = (__typeof__(&name))(void (*)(void))GetProcAddress(library, #name); \
    if (p##name == NULL) {                                                       \
        fprintf(stderr, "dll-host: %s is not exported\n", #name);                \
        ++missing;                                                               \
    }
    FUNCTIONS(FIND)
    return missing;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dll-host DLL ADDRESS PORT\n");
        return 2;
    }
    wchar_t path[MAX_PATH];
    /* Length -1 converts up to and including the terminating zero. The result is 0 on failure,
       which includes a path that does not fit in MAX_PATH characters. */
    if (MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, MAX_PATH) == 0) return 2;
    HMODULE library = LoadLibraryW(path);
    if (library == NULL) {
        fprintf(stderr, "dll-host: LoadLibraryW(%s) failed: %lu\n", argv[1], GetLastError());
        return 1;
    }
    if (findAll(library) != 0) return 1;
    printf("dll-host: all 19 functions found\n");

    uint32_t handle = 0;
    uint16_t address = 0;
    /* Activation needs the handle filled in here, so it runs only after a zero code. The message
       below prints the first code that was not zero. */
    int32_t rc = pOrvCreateLinkTcp(argv[2], argv[3], NULL, NULL, &handle, ORV_DEFAULT_LINK_TIME_MS);
    if (rc == 0) rc = pOrvActivateLink(handle, 10000, &address);
    /* Address 0 counts as a failure even when both calls returned 0. */
    if (rc != 0 || address == 0) {
        fprintf(stderr, "dll-host: connect failed: %d (address %u)\n", (int)rc, (unsigned)address);
        return 1;
    }
    printf("dll-host: connected as address %u\n", (unsigned)address);

    /* FI header: interface 5, request, message 7, 5 s time-out, handler 0, result 0, offset 0. */
    static const uint8_t request[] = {5, 1, 7, 5, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    static uint8_t response[ORV_RESPONSE_BUFFER_SIZE];
    uint32_t responseLength = 0;
    rc = pOrvSendRequest(handle, 1, sizeof request, request, &responseLength, response, 0);
    /* The echo must be as long as the request: 8 header bytes plus 4 for "ping", 12 in all. Byte 1
       turns from 1 (request) into 2 (response), and byte 6 holds the result. */
    int ok = rc == 0 && responseLength == sizeof request && response[1] == 2 && response[6] == 0 &&
             memcmp(response + ORV_FI_HEADER_SIZE, "ping", 4) == 0;
    printf("dll-host: request %s (code %d, %u bytes)\n", ok ? "completed" : "FAILED", (int)rc,
           (unsigned)responseLength);

    /* The link is closed while the library is still loaded, since the code that closes it lives
       there. */
    if (pOrvDisconnectLink(handle) != 0) ok = 0;
    FreeLibrary(library);
    return ok ? 0 : 1;
}
