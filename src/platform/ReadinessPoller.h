#pragma once
// A set of sockets watched for input, each armed for one report at a time: what lets one
// thread of the process wait for many idle connections instead of each connection keeping
// a thread blocked in its read. epoll on Linux, an I/O completion port on Windows (a
// zero-byte receive that completes when input arrives, and takes nothing).
//
// A socket is armed with a key; the next Wait that sees it readable (bytes, a datagram,
// the end of the stream, an error, our own shutdown) reports the key once, and from then
// on the socket is no longer watched until it is armed again. Disarm stops watching an
// armed socket; a report the system had already taken may still come out of a later
// Wait, so keys must let the caller tell a stale report from a current one.
//
// Threads: Arm, Disarm and Wake from any thread; Wait from one thread at a time. The
// poller outlives every socket armed in it; a socket is disarmed (or has reported) before
// it is closed.
#include <cstdint>

#include "platform/Socket.h"

namespace platform {

class ReadinessPoller {
public:
    // Valid() says whether the system gave what the poller needs.
    ReadinessPoller();
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    bool Valid() const;
    // Watches socket for one report of key. False (lastSocketError says why, where the
    // system says) when the socket cannot be watched: then nothing will be reported for it.
    bool Arm(SocketHandle socket, uint64_t key);
    // Stops watching an armed socket (nothing for a socket that is not armed).
    void Disarm(SocketHandle socket);
    // Waits at most timeoutMs (kInfinite: without a bound) for reports and writes up to
    // capacity of their keys to keys: how many, 0 after the time or a Wake, -1 on failure.
    int Wait(uint64_t* keys, int capacity, uint32_t timeoutMs);
    // Makes the Wait in progress, or else the next one, return at once.
    void Wake();

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

private:
    struct State;
    State* m_state;
};

}  // namespace platform
