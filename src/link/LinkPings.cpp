#include "link/LinkPings.h"

#include <algorithm>
#include <exception>

#include "platform/Clock.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

// How soon the pings look again when they found a frame being written.
constexpr uint32_t kBusyRecheckMs = 50;
// How soon the pings look again after an exception.
constexpr uint32_t kExceptionRetryMs = 100;

}  // namespace

LinkPings::Look LinkPings::Decide(uint32_t now, uint32_t lastSend, uint32_t lastReceive, uint32_t interval,
                                  uint32_t limit) {
    const uint32_t nextPing = lastSend + interval;
    const uint32_t deadline = lastReceive + limit;
    // "a <= b" as a signed difference, so the tick wrap changes nothing.
    if (static_cast<int32_t>(deadline - now) <= 0) return {Step::Silent, 0};
    if (static_cast<int32_t>(nextPing - now) > 0)
        return {Step::WaitUntil, static_cast<int32_t>(deadline - nextPing) < 0 ? deadline : nextPing};
    return {Step::PingDue, 0};
}

void LinkPings::Start(const std::function<bool(uint32_t* interval, uint32_t* limit)>& starting) {
    CLock lock(&m_lock);
    m_timer.Cancel();
    uint32_t interval = 0, limit = 0;
    if (!starting(&interval, &limit)) return;
    m_interval.store(interval);
    m_limit.store(limit);
    m_timer.ScheduleIn(0);
}

void LinkPings::Stop() {
    CLock lock(&m_lock);
    m_timer.Cancel();
}

void LinkPings::Check() {
    const uint32_t interval = m_interval.load();
    const uint32_t limit = m_limit.load();
    try {
        for (;;) {
            // Down or on its way down: the next up step starts the pings again.
            if (!m_link.IsUp()) return;
            const uint32_t now = platform::tickCount();
            const uint32_t lastReceive = m_link.LastReceive();
            const Look look = Decide(now, m_link.LastSend(), lastReceive, interval, limit);
            if (look.step == Step::Silent) {
                m_link.FellSilent(limit);
                return;
            }
            if (look.step == Step::WaitUntil) {
                m_timer.ScheduleAt(look.until);
                return;
            }
            if (m_suppressed.load()) {
                m_link.CountAsSent(now);
                continue;
            }
            const FrameWriter::Outcome ping = m_link.PingNow();
            if (ping == FrameWriter::Outcome::Busy) {
                // A frame is on its way out (or the wire would make the ping wait), so no
                // ping is due; look again soon (no later than the ping interval), the
                // deadline still counts.
                m_timer.ScheduleIn(std::min({lastReceive + limit - now, kBusyRecheckMs, interval}));
                return;
            }
            if (ping == FrameWriter::Outcome::Failed) {
                m_link.PingFailed();
                return;
            }
            // Sent: the next look waits for the next ping or the deadline.
        }
    } catch (const std::exception& e) {
        m_link.CheckFailed(e.what());
        m_timer.ScheduleIn(kExceptionRetryMs);
    } catch (...) {
        m_link.CheckFailed(nullptr);
        m_timer.ScheduleIn(kExceptionRetryMs);
    }
}

}  // namespace OrvStack
