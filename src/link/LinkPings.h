#pragma once
// The pings of a monitored link and its silence deadline: one entry on the process's
// timer thread that pings when the link has sent nothing for the ping interval, and ends
// the link when it has heard nothing for the silence limit (remote + lost time-out).
//
// Threads: Start and Stop on any thread (the receive, queue and owner's threads), the
// checks on the shared timer thread, which never waits: nor does anything the pings ask
// of their link.
#include <atomic>
#include <cstdint>
#include <functional>

#include "link/FrameWriter.h"
#include "platform/CriticalSection.h"
#include "runtime/TimerService.h"

namespace OrvStack {

class LinkPings {
public:
    // What the pings ask of their link, on the timer thread.
    class Link {
    public:
        virtual bool IsUp() const = 0;  // running and connected
        virtual uint32_t LastSend() const = 0;
        virtual uint32_t LastReceive() const = 0;
        // A ping not sent (suppressed) counts as one, so that the next look comes an
        // interval later.
        virtual void CountAsSent(uint32_t now) = 0;
        // A ping if the wire takes it without waiting: Busy when it would have to wait.
        virtual FrameWriter::Outcome PingNow() = 0;
        // The link is to go down: nothing heard for limitMs, or a ping failed.
        virtual void FellSilent(uint32_t limitMs) = 0;
        virtual void PingFailed() = 0;
        // A check threw (what: null for an unknown exception); it is tried again shortly.
        virtual void CheckFailed(const char* what) = 0;

    protected:
        ~Link() = default;
    };

    // What one look decides, from the clock (modulo 2^32) and the link's last send and
    // receive.
    enum class Step { Silent, PingDue, WaitUntil };
    struct Look {
        Step step;
        uint32_t until;  // WaitUntil: the next look (the next ping or the silence deadline)
    };
    static Look Decide(uint32_t now, uint32_t lastSend, uint32_t lastReceive, uint32_t interval, uint32_t limit);

    explicit LinkPings(Link& link) : m_link(link), m_timer([this] { Check(); }) {}

    // Cancels the pings, then asks starting for the ping interval and the silence limit:
    // when it answers true, the first look runs at once. Under the lock Stop takes, so
    // that a stop in between wins.
    void Start(const std::function<bool(uint32_t* interval, uint32_t* limit)>& starting);
    void Stop();
    // For simulators: the pings keep watching the other end but send nothing.
    void SetSuppressed(bool suppressed) { m_suppressed.store(suppressed); }

private:
    void Check();

    Link& m_link;
    std::atomic<bool> m_suppressed{false};
    // Fixed when the pings start.
    std::atomic<uint32_t> m_interval{0};
    std::atomic<uint32_t> m_limit{0};
    platform::CriticalSection m_lock;  // starts and stops
    // Last, as its callback runs on everything above.
    runtime::TimerEntry m_timer;
};

}  // namespace OrvStack
