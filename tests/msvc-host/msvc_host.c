/* msvc-host ADDRESS PORT: a host built the way an MSVC project builds one. Compiled for
 * the MSVC target and linked by an MSVC-style linker against orvclient.lib, it gets the
 * nineteen functions through its import table (dllimport, no LoadLibrary). It connects
 * over TCP, completes one request (the simulator echoes its body), disconnects, and exits
 * with 0 on success.
 *
 * It uses no C runtime, only four kernel32 functions it declares itself: the MSVC runtime's
 * headers and libraries are not available to the build machines, and an import library
 * problem shows without them all the same. */
#include <stddef.h> /* wchar_t, which the header uses for port names on Windows */

#include "orvclient/orvclient.h"

#define WINAPI __stdcall
__declspec(dllimport) void* WINAPI GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI
    WriteFile(void* file, const void* data, unsigned long size, unsigned long* written, void* overlapped);
__declspec(dllimport) char* WINAPI GetCommandLineA(void);
__declspec(dllimport) void WINAPI ExitProcess(unsigned int code);

static void say(const char* text) {
    unsigned long length = 0;
    while (text[length] != '\0') ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, NULL);
}

static void sayNumber(long value) {
    char text[24];
    char* p = text + sizeof text;
    *--p = '\0';
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    say(p);
}

/* The words of the command line after the program's name (no quoting inside words). */
static char g_words[4][256];

static int splitCommandLine(void) {
    const char* p = GetCommandLineA();
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') ++p;
        if (*p == '"') ++p;
    } else {
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    }
    int count = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0' || count == 4) return count;
        size_t n = 0;
        while (*p != '\0' && *p != ' ' && *p != '\t' && n + 1 < sizeof g_words[0]) g_words[count][n++] = *p++;
        g_words[count][n] = '\0';
        ++count;
    }
}

static uint8_t g_response[ORV_RESPONSE_BUFFER_SIZE];

static int run(void) {
    if (splitCommandLine() != 2) {
        say("usage: msvc-host ADDRESS PORT\r\n");
        return 2;
    }
    uint32_t handle = 0;
    uint16_t address = 0;
    int32_t rc = OrvCreateLinkTcp(g_words[0], g_words[1], NULL, NULL, &handle, ORV_DEFAULT_LINK_TIME_MS);
    if (rc == ORV_RESULT_OK) rc = OrvActivateLink(handle, 10000, &address);
    if (rc != ORV_RESULT_OK || address == 0) {
        say("msvc-host: connect failed: ");
        sayNumber(rc);
        say("\r\n");
        return 1;
    }
    say("msvc-host: connected as address ");
    sayNumber(address);
    say("\r\n");

    /* FI header: interface 5, request, message 7, 5 s time-out, handler 0, result 0, offset 0. */
    static const uint8_t request[] = {5, 1, 7, 5, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    uint32_t responseLength = 0;
    rc = OrvSendRequest(handle, 1, sizeof request, request, &responseLength, g_response, 0);
    int ok = rc == ORV_RESULT_OK && responseLength == sizeof request && g_response[1] == 2 && g_response[6] == 0;
    for (uint32_t i = ORV_FI_HEADER_SIZE; ok && i < sizeof request; ++i) ok = g_response[i] == request[i];
    say(ok ? "msvc-host: request completed (code " : "msvc-host: request FAILED (code ");
    sayNumber(rc);
    say(", ");
    sayNumber((long)responseLength);
    say(" bytes)\r\n");

    if (OrvDisconnectLink(handle) != ORV_RESULT_OK) ok = 0;
    return ok ? 0 : 1;
}

void hostMain(void) {
    ExitProcess((unsigned int)run());
}
