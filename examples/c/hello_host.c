/* hello_host: connect to an instrument, send one request and decode its response, take the
 * D-Events that arrive for a moment, disconnect.
 *
 *   hello_host HOST PORT      (e.g. hello_host 127.0.0.1 5555 against orv-sim)
 *
 * Exit code 0 when the request got an Ok response. Events are counted, not required: an
 * instrument sends them when it has something to say (orv-sim only when started with
 * --event-rate N, or told "event" on its standard input).
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif
#include <orvclient/orvclient.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

/* Written by the library's delivery thread, read by main. */
static atomic_int g_events;

static void ORV_CALL on_event(uint16_t source, int32_t length, const uint8_t* data) {
    /* data: the 8-byte FI header, then the payload; valid only during this call. */
    if (length < (int32_t)ORV_FI_HEADER_SIZE) return;
    printf("event from %u: interface %u, type %u, message %u, %d payload bytes\n", (unsigned)source, (unsigned)data[0],
           (unsigned)data[1], (unsigned)data[2], (int)(length - ORV_FI_HEADER_SIZE));
    atomic_fetch_add(&g_events, 1);
}

static void ORV_CALL on_state(uint16_t local_address) {
    if (local_address != 0)
        printf("link up, local address %u\n", (unsigned)local_address);
    else
        printf("link down\n");
}

static uint32_t read_u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Prints a response: its FI header, its body, and the generic error a failed one carries. */
static void print_response(const uint8_t* r, uint32_t n) {
    if (n < ORV_FI_HEADER_SIZE) {
        printf("short response (%u bytes)\n", (unsigned)n);
        return;
    }
    printf("response: interface %u, type %u, message %u, timeout %u s, handler %u, result %u\n", (unsigned)r[0],
           (unsigned)r[1], (unsigned)r[2], (unsigned)(r[3] | (r[4] << 8)), (unsigned)r[5], (unsigned)r[6]);
    const uint8_t* body = r + ORV_FI_HEADER_SIZE;
    const uint32_t body_length = n - ORV_FI_HEADER_SIZE;
    if (r[6] == 0) {
        printf("body (%u bytes): %.*s\n", (unsigned)body_length, (int)body_length, (const char*)body);
    } else if (body_length >= 5 && 5 + read_u32(body + 1) <= body_length) {
        printf("generic error: code %u, \"%.*s\"\n", (unsigned)body[0], (int)read_u32(body + 1), (const char*)body + 5);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hello_host HOST PORT\n");
        return 2;
    }
    uint32_t handle = 0; /* 0 asks for a new connection */
    int32_t r = OrvCreateLinkTcp(argv[1], argv[2], on_event, on_state, &handle, ORV_DEFAULT_LINK_TIME_MS);
    if (r != ORV_RESULT_OK) {
        fprintf(stderr, "create: %d\n", (int)r);
        return 3;
    }
    uint16_t address = 0;
    r = OrvActivateLink(handle, 5000, &address);
    if (r != ORV_RESULT_OK) { /* on 4 the handle is gone already */
        fprintf(stderr, "activate: %d (no address within 5 s)\n", (int)r);
        return 3;
    }
    printf("connected, local address %u\n", (unsigned)address);

    /* A request: FI header {interface 7, Request, message 3, time-out 2 s, handler 0,
     * result 0, offset 0}, then the payload. */
    static const char text[] = "hello";
    uint8_t request[ORV_FI_HEADER_SIZE + sizeof text - 1] = {7, 1, 3, 2, 0, 0, 0, 0};
    memcpy(request + ORV_FI_HEADER_SIZE, text, sizeof text - 1);
    static uint8_t response[ORV_RESPONSE_BUFFER_SIZE];
    uint32_t response_length = 0;
    r = OrvSendRequest(handle, 1, (uint32_t)sizeof request, request, &response_length, response, 0);
    printf("request: %d\n", (int)r);
    if (response_length != 0) print_response(response, response_length);
    const int ok = r == ORV_RESULT_OK && response_length >= ORV_FI_HEADER_SIZE && response[6] == 0;

    /* Events arrive on their own, if the instrument sends any; wait up to 3 s for one. */
    for (int i = 0; i < 30 && atomic_load(&g_events) == 0; ++i) sleep_ms(100);
    printf("%d events\n", atomic_load(&g_events));

    r = OrvDisconnectLink(handle);
    printf("disconnect: %d\n", (int)r);
    return ok && r == ORV_RESULT_OK ? 0 : 1;
}
