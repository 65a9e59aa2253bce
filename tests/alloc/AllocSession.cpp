// One small host session with an allocator that can be told to fail: the program that
// AllocFailure_test runs once per allocation, in a child process each time.
//
//   alloc_session HOST PORT FAIL_AT [malloc]
//
// FAIL_AT 0 fails nothing and only counts; n fails the n-th allocation made on any thread
// from the first library call of the session to the last: of operator new (any form), or
// with "malloc" of malloc, calloc and realloc, which operator new uses too, so that the C
// library's own allocations (a thread's, a lookup's) count as well. Only that one fails:
// the program sees how the library copes with one allocation that does not come, not with
// memory that stays exhausted.
//
// The session: create and activate a TCP connection, two requests, one event received
// (the simulator sends them at a steady rate), one event sent, disconnect. Each call's
// code is checked against those its header documents. Output on standard output, after
// the session (the library may write its own lines there too):
//   session allocations=N failed=0|1 codes=c,c,... [wrong=CALL:CODE]
// ORV_ALLOC_BACKTRACE set in the environment: the failed allocation's stack on standard
// error. Exit status 0 when every code is documented and every answer that claims success holds
// what was asked; 1 otherwise; 2 for bad arguments.
#include <execinfo.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <thread>
#include <vector>

#include "orvclient/orvclient.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_failAt{0};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_cLevel{false};  // malloc, calloc and realloc count (and operator new through them)

// Whether this allocation is the one to fail.
bool FailThisOne() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    const uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_failAt.load(std::memory_order_relaxed)) return false;
    g_failed.store(true);
    // For whoever looks into a run: where the failed allocation was asked for.
    if (std::getenv("ORV_ALLOC_BACKTRACE") != nullptr) {
        void* frames[48];
        backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
    }
    return true;
}

void* Allocate(std::size_t size) {
    if (!g_cLevel.load(std::memory_order_relaxed) && FailThisOne()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (FailThisOne()) return nullptr;
    const std::size_t a = static_cast<std::size_t>(alignment);
    void* p = nullptr;
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

}  // namespace

// As the C library's own: a failure sets errno, which its callers inside the library look at.
void* OutOfMemory() {
    errno = ENOMEM;
    return nullptr;
}

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t size) {
    if (g_cLevel.load(std::memory_order_relaxed) && FailThisOne()) return OutOfMemory();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    if (g_cLevel.load(std::memory_order_relaxed) && FailThisOne()) return OutOfMemory();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    if (g_cLevel.load(std::memory_order_relaxed) && FailThisOne()) return OutOfMemory();
    return __libc_realloc(p, size);
}

// The replaceable global allocation functions. The library is a shared object that takes
// operator new from the program, so these serve it as well.
void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    void* p = AllocateAligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

std::atomic<int> g_events{0};

extern "C" void ORV_CALL OnEvent(uint16_t, int32_t, const uint8_t*) {
    g_events.fetch_add(1);
}
extern "C" void ORV_CALL OnState(uint16_t) {}

// The calls of the session, in order, with the codes their header documents.
enum Call { Create, Activate, Request1, Request2, SendEvent, Disconnect, kCalls };
const char* const kCallNames[kCalls] = {"create", "activate", "request1", "request2", "event", "disconnect"};

bool Documented(Call call, int32_t code) {
    auto in = [code](std::initializer_list<int32_t> codes) {
        for (int32_t c : codes)
            if (c == code) return true;
        return false;
    };
    switch (call) {
        case Create:
            return in({ORV_RESULT_OK, ORV_RESULT_INTERNAL, ORV_RESULT_CREATE_FAILED});
        case Activate:
            return in({ORV_RESULT_OK, ORV_RESULT_UNKNOWN_HANDLE, ORV_RESULT_LINK_DOWN, ORV_RESULT_INTERNAL});
        case Request1:
        case Request2:
            return in({ORV_RESULT_OK, ORV_RESULT_NO_RESPONSE, ORV_RESULT_UNKNOWN_HANDLE, ORV_RESULT_LINK_DOWN,
                       ORV_RESULT_INTERNAL});
        case SendEvent:
            return in({ORV_RESULT_OK, ORV_RESULT_UNKNOWN_HANDLE, ORV_RESULT_LINK_DOWN, ORV_RESULT_INTERNAL});
        case Disconnect:
            return in({ORV_RESULT_OK, ORV_RESULT_UNKNOWN_HANDLE, ORV_RESULT_INTERNAL});
        case kCalls:
            break;
    }
    return false;
}

// A request to device 1 (interface 7, message 3, time-out 2 s) whose body the simulator
// echoes; the response buffer is the caller's, so nothing here allocates while armed.
constexpr uint8_t kRequest[] = {7, 1, 3, 2, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3};
constexpr uint8_t kEvent[] = {7, 3, 4, 0, 0, 0, 0, 0, 0x5A};
uint8_t g_response[ORV_RESPONSE_BUFFER_SIZE];

int32_t Request(uint32_t handle, bool* wrongAnswer) {
    uint32_t length = 0;
    const int32_t r = OrvSendRequest(handle, 1, sizeof kRequest, kRequest, &length, g_response, 0);
    const uint32_t body = sizeof kRequest - 8;
    // A response claimed as received must be the answer to this request: a response
    // header (type 2, same interface and message) and the echoed body.
    if (r == ORV_RESULT_OK &&
        (length != sizeof kRequest || g_response[0] != kRequest[0] || g_response[1] != 2 ||
         g_response[2] != kRequest[2] || std::memcmp(g_response + 8, kRequest + 8, body) != 0))
        *wrongAnswer = true;
    // A failed wait writes the local error response, which has an FI header at least.
    if (r == ORV_RESULT_NO_RESPONSE && length < 8) *wrongAnswer = true;
    if (r != ORV_RESULT_OK && r != ORV_RESULT_NO_RESPONSE && length != 0) *wrongAnswer = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5) g_cLevel.store(std::strcmp(argv[4], "malloc") == 0);
    if ((argc != 4 && argc != 5) || (argc == 5 && !g_cLevel.load())) {
        std::fprintf(stderr, "usage: %s HOST PORT FAIL_AT [malloc]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const char* port = argv[2];
    g_failAt.store(std::strtoull(argv[3], nullptr, 10));

    // The C library's name service reads its configuration once, at the first lookup
    // of any kind, and does not survive a failed allocation there (an assertion in the C
    // library itself): done before the session, with a lookup that asks no resolver.
    if (g_cLevel.load()) (void)getpwuid(getuid());

    int32_t codes[kCalls];
    bool wrongAnswer = false;
    g_armed.store(true);
    uint32_t handle = 0;
    codes[Create] = OrvCreateLinkTcp(host, port, OnEvent, OnState, &handle, 9000);
    uint16_t address = 0;
    codes[Activate] = OrvActivateLink(handle, 3000, &address);
    if (codes[Activate] == ORV_RESULT_OK && address == 0) wrongAnswer = true;
    codes[Request1] = Request(handle, &wrongAnswer);
    codes[Request2] = Request(handle, &wrongAnswer);
    // An event from the simulator, when the link is up; it sends a few a second.
    if (codes[Activate] == ORV_RESULT_OK) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (g_events.load() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    codes[SendEvent] = OrvSendEvent(handle, 1, sizeof kEvent, kEvent, 0);
    codes[Disconnect] = OrvDisconnectLink(handle);
    g_armed.store(false);

    std::printf("session allocations=%llu failed=%d events=%d codes=", static_cast<unsigned long long>(g_count.load()),
                g_failed.load() ? 1 : 0, g_events.load());
    int wrong = -1;
    for (int c = 0; c < kCalls; ++c) {
        std::printf("%s%d", c == 0 ? "" : ",", codes[c]);
        if (wrong < 0 && !Documented(static_cast<Call>(c), codes[c])) wrong = c;
    }
    if (wrong >= 0) std::printf(" wrong=%s:%d", kCallNames[wrong], codes[wrong]);
    if (wrongAnswer) std::printf(" wrong=answer");
    std::printf("\n");
    std::fflush(stdout);
    return wrong >= 0 || wrongAnswer ? 1 : 0;
}
