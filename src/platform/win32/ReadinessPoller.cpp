// Readiness through an I/O completion port. Arming a socket begins a receive of zero bytes
// on it (on a datagram socket a peek, so that the datagram stays where it is); the
// receive completes when input, the end of the stream, an error or our own shutdown is
// there, and its completion carries the arming out of the port to Wait.
//
// Each arming is its own heap record holding the OVERLAPPED the system writes to; it is
// freed only when its completion has come out of the port, even after Disarm (a
// cancelled receive still completes, as aborted, and is then swallowed).
#include "platform/ReadinessPoller.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/Module.h"
#include "platform/win32/SocketInternal.h"
#include "platform/win32/WinApi.h"

namespace platform {
namespace {

// Completion keys of the port: sockets are associated with one, Wake posts the other.
constexpr ULONG_PTR kSocketCompletion = 0;
constexpr ULONG_PTR kWakeCompletion = 1;

std::atomic<uint64_t> g_foreignCompletions{0};

struct Arming {
    WSAOVERLAPPED overlapped{};  // what a completion names: the arming itself
    SOCKET socket = INVALID_SOCKET;
    uint64_t key = 0;
    bool disarmed = false;  // its completion is swallowed
    DWORD flags = 0;
    char byte = 0;  // a valid address for the empty buffer
};

bool isDatagramSocket(SOCKET socket) {
    int type = 0;
    int length = sizeof type;
    return getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 && type == SOCK_DGRAM;
}

// A receive that could not begin because the socket has something to say right now (its
// end, an error): the link's next read tells it, so that is a report, as a poll would give.
bool readableFailure(int32_t code) {
    switch (code) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAESHUTDOWN:
        case WSAENOTCONN:
        case WSAEDISCON:
            return true;
        default:
            return false;
    }
}

}  // namespace

uint64_t win32::foreignCompletionCount() {
    return g_foreignCompletions.load(std::memory_order_relaxed);
}

struct ReadinessPoller::State {
    HANDLE port = nullptr;
    std::atomic<bool> wakePosted{false};  // one wake packet in the port at a time
    std::mutex lock;
    std::unordered_map<SOCKET, Arming*> armed;  // the current arming of each armed socket
    std::unordered_set<Arming*> inPort;         // every arming whose completion has not come out yet

    // Under lock: makes the socket's current arming (if any) one that is never reported.
    void cancelCurrent(SOCKET socket) {
        auto it = armed.find(socket);
        if (it == armed.end()) return;
        it->second->disarmed = true;
        // Fails harmlessly when the receive has completed already: its packet is in the port.
        CancelIoEx(reinterpret_cast<HANDLE>(socket), &it->second->overlapped);
        armed.erase(it);
    }

    // Takes what the port has within timeoutMs: writes the keys to report, says whether a
    // wake came, and returns how many keys; -1 when the port failed, 0 after the time.
    int take(uint64_t* keys, int capacity, DWORD timeoutMs, bool* woken);
};

int ReadinessPoller::State::take(uint64_t* keys, int capacity, DWORD timeoutMs, bool* woken) {
    constexpr int kBatch = 64;
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG taken = 0;
    if (!GetQueuedCompletionStatusEx(port, entries, static_cast<ULONG>(capacity < kBatch ? capacity : kBatch), &taken,
                                     timeoutMs, FALSE)) {
        return GetLastError() == WAIT_TIMEOUT ? 0 : -1;
    }
    int out = 0;
    std::lock_guard<std::mutex> guard(lock);
    for (ULONG i = 0; i < taken; ++i) {
        const OVERLAPPED_ENTRY& entry = entries[i];
        if (entry.lpOverlapped == nullptr && entry.lpCompletionKey == kWakeCompletion) {
            wakePosted.store(false, std::memory_order_release);
            *woken = true;
            continue;
        }
        // The pointer is only looked up, never followed, until it is known as an arming.
        auto* arming = reinterpret_cast<Arming*>(entry.lpOverlapped);
        if (entry.lpCompletionKey != kSocketCompletion || arming == nullptr || inPort.erase(arming) == 0) {
            g_foreignCompletions.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!arming->disarmed) {
            keys[out++] = arming->key;
            auto it = armed.find(arming->socket);
            if (it != armed.end() && it->second == arming) armed.erase(it);
        }
        delete arming;
    }
    return out;
}

ReadinessPoller::ReadinessPoller() : m_state(new State) {
    m_state->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
}

ReadinessPoller::~ReadinessPoller() {
    // An ending process's other threads are gone and its memory goes with it: nothing to
    // wait for or give back (a poller kept for the process's life ends in its detach).
    if (processIsExiting()) return;
    if (m_state->port != nullptr) {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            while (!m_state->armed.empty()) m_state->cancelCurrent(m_state->armed.begin()->first);
        }
        // Cancelled receives complete soon; until they have, the system may still write
        // to their records. One that does not come within the bound is left allocated.
        constexpr ULONGLONG kDrainMs = 2000;
        const ULONGLONG until = GetTickCount64() + kDrainMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_state->lock);
                if (m_state->inPort.empty()) break;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= until) break;
            uint64_t ignored[16];
            bool woken = false;
            if (m_state->take(ignored, 16, static_cast<DWORD>(until - now), &woken) < 0) break;
        }
        CloseHandle(m_state->port);
    }
    delete m_state;
}

bool ReadinessPoller::Valid() const {
    return m_state->port != nullptr;
}

bool ReadinessPoller::Arm(SocketHandle socket, uint64_t key) {
    if (!Valid() || socket == kInvalidSocket) {
        setLastSocketError(kWsaEInval);
        return false;
    }
    const SOCKET s = static_cast<SOCKET>(socket);
    const HANDLE handle = reinterpret_cast<HANDLE>(s);
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->cancelCurrent(s);
    // A socket joins a port once and for good. Asking again each time costs a call but
    // needs no memory of sockets that a later one may reuse the handle of: a second
    // association with this port fails with ERROR_INVALID_PARAMETER, which is fine.
    if (CreateIoCompletionPort(handle, m_state->port, kSocketCompletion, 0) == nullptr) {
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER) {
            setLastSocketError(error == ERROR_INVALID_HANDLE ? kWsaENotSock : kWsaEInval);
            return false;
        }
    }
    auto* arming = new (std::nothrow) Arming;
    if (arming == nullptr) {
        setLastSocketError(kWsaENoBufs);
        return false;
    }
    arming->socket = s;
    arming->key = key;
    const bool datagram = isDatagramSocket(s);
    // A peek of nothing leaves a waiting datagram whole (a plain empty receive would take
    // it, cut to nothing); on a stream an empty receive takes nothing anyway.
    arming->flags = datagram ? MSG_PEEK : 0;
    WSABUF empty;
    empty.len = 0;
    empty.buf = &arming->byte;
    const bool refused = datagram && win32::receivingRefusedAfterShutdown(socket);
    const int rc =
        refused ? SOCKET_ERROR : WSARecv(s, &empty, 1, nullptr, &arming->flags, &arming->overlapped, nullptr);
    const int32_t error = refused ? WSAESHUTDOWN : rc == 0 ? 0 : WSAGetLastError();
    // Begun, or done at once (a datagram waiting: WSAEMSGSIZE, a warning whose completion
    // is queued as a success's is): its completion comes through the port.
    bool queued = rc == 0 || error == WSA_IO_PENDING || error == WSAEMSGSIZE;
    if (!queued && readableFailure(error)) {
        // Failed before it began, so no completion will come: give it one.
        queued = PostQueuedCompletionStatus(m_state->port, 0, kSocketCompletion, &arming->overlapped) != FALSE;
    }
    if (!queued) {
        delete arming;
        setLastSocketError(error == 0 ? kWsaENoBufs : error);
        return false;
    }
    m_state->armed[s] = arming;
    m_state->inPort.insert(arming);
    return true;
}

void ReadinessPoller::Disarm(SocketHandle socket) {
    if (!Valid() || socket == kInvalidSocket) return;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->cancelCurrent(static_cast<SOCKET>(socket));
}

int ReadinessPoller::Wait(uint64_t* keys, int capacity, uint32_t timeoutMs) {
    if (!Valid() || capacity <= 0) return -1;
    const ULONGLONG start = GetTickCount64();
    DWORD remaining = timeoutMs;  // kInfinite is INFINITE
    for (;;) {
        bool woken = false;
        const int n = m_state->take(keys, capacity, remaining, &woken);
        if (n != 0 || woken) return n;
        // Nothing to report, perhaps only swallowed completions: wait on for the rest.
        if (timeoutMs != kInfinite) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs) return 0;
            remaining = static_cast<DWORD>(timeoutMs - spent);
        }
    }
}

void ReadinessPoller::Wake() {
    if (!Valid()) return;
    // Wakes that come before the Wait takes the first one end that same Wait, as one.
    if (m_state->wakePosted.exchange(true, std::memory_order_acq_rel)) return;
    if (!PostQueuedCompletionStatus(m_state->port, 0, kWakeCompletion, nullptr))
        m_state->wakePosted.store(false, std::memory_order_release);
}

}  // namespace platform
