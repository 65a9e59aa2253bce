/* two_connections: two connections at once, each with its own callbacks, so that every
 * event and state change is known to belong to one of them without a context pointer.
 *
 *   two_connections HOST PORT   (against an instrument that sends events, e.g.
 *                                orv-sim --event-rate 20)
 *
 * Exit code 0 when both got an address, answered a request and received events.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif
#include <orvclient/orvclient.h>

#include <stdatomic.h>
#include <stdio.h>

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

/* What each connection has seen; slot 0 is connection A, slot 1 connection B. The
 * counters are written on library threads and read by main. */
struct connection_state {
    const char* name;
    uint32_t handle;
    atomic_int address;
    atomic_int events;
};
static struct connection_state g_connections[2] = {{"A", 0, 0, 0}, {"B", 0, 0, 0}};

static void record_event(int slot, uint16_t source, int32_t length) {
    if (atomic_fetch_add(&g_connections[slot].events, 1) == 0)
        printf("%s: first event from %u (%d bytes)\n", g_connections[slot].name, (unsigned)source, (int)length);
}
static void record_state(int slot, uint16_t address) {
    atomic_store(&g_connections[slot].address, address);
    printf("%s: local address now %u\n", g_connections[slot].name, (unsigned)address);
}

/* One pair of callbacks per connection: each knows its slot. */
static void ORV_CALL on_event_a(uint16_t source, int32_t length, const uint8_t* data) {
    (void)data;
    record_event(0, source, length);
}
static void ORV_CALL on_event_b(uint16_t source, int32_t length, const uint8_t* data) {
    (void)data;
    record_event(1, source, length);
}
static void ORV_CALL on_state_a(uint16_t address) {
    record_state(0, address);
}
static void ORV_CALL on_state_b(uint16_t address) {
    record_state(1, address);
}

static int connect_one(int slot, const char* host, const char* port, EventCallback on_event, StateCallback on_state) {
    struct connection_state* c = &g_connections[slot];
    uint16_t address = 0;
    int32_t r = OrvCreateLinkTcp(host, port, on_event, on_state, &c->handle, ORV_DEFAULT_LINK_TIME_MS);
    if (r == ORV_RESULT_OK) r = OrvActivateLink(c->handle, 5000, &address);
    printf("%s: connect %d, address %u\n", c->name, (int)r, (unsigned)address);
    if (r != ORV_RESULT_OK) c->handle = 0;
    return r == ORV_RESULT_OK;
}

static int request_one(int slot) {
    /* interface 7, Request, message 1, time-out 2 s, then one payload byte: the slot. */
    uint8_t request[9] = {7, 1, 1, 2, 0, 0, 0, 0, (uint8_t)slot};
    static uint8_t response[ORV_RESPONSE_BUFFER_SIZE];
    uint32_t n = 0;
    const int32_t r = OrvSendRequest(g_connections[slot].handle, 1, sizeof request, request, &n, response, 0);
    const int ok = r == ORV_RESULT_OK && n == 9 && response[6] == 0 && response[8] == slot;
    printf("%s: request %d, %u bytes, echo %s\n", g_connections[slot].name, (int)r, (unsigned)n, ok ? "ok" : "wrong");
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: two_connections HOST PORT\n");
        return 2;
    }
    int ok = connect_one(0, argv[1], argv[2], on_event_a, on_state_a) &&
             connect_one(1, argv[1], argv[2], on_event_b, on_state_b);
    if (ok) ok = request_one(0) && request_one(1);
    for (int i = 0;
         i < 30 && ok && (atomic_load(&g_connections[0].events) == 0 || atomic_load(&g_connections[1].events) == 0);
         ++i)
        sleep_ms(100);
    for (int slot = 0; slot < 2; ++slot) {
        const int events = atomic_load(&g_connections[slot].events);
        printf("%s: %d events\n", g_connections[slot].name, events);
        if (events == 0) ok = 0;
        if (g_connections[slot].handle != 0) OrvDisconnectLink(g_connections[slot].handle);
    }
    return ok ? 0 : 1;
}
