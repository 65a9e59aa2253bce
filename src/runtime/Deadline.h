#pragma once
// When a wait must be over, on the 32-bit millisecond tick count. Made once where a
// time-out starts (one clock read) and handed down: each layer below asks what is left
// instead of working it out again from a start and a time-out of its own.
//
// Elapsed time is taken modulo 2^32, so a deadline holds across the tick count's wrap for
// any finite time-out. A time-out of kForever (0xFFFFFFFF, as everywhere in the stack)
// never expires and has kForever left. Copyable value; read by the thread that waits.
#include <cstdint>

#include "platform/Clock.h"

namespace runtime {

class Deadline {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    // timeoutMs from now.
    static Deadline In(uint32_t timeoutMs) {
        return Deadline(timeoutMs == kForever ? 0 : platform::tickCount(), timeoutMs);
    }
    // timeoutMs from a tick count the caller has read already (no clock read).
    static Deadline From(uint32_t startTick, uint32_t timeoutMs) { return Deadline(startTick, timeoutMs); }
    static Deadline Never() { return Deadline(0, kForever); }

    // Milliseconds left, 0 once the deadline has passed; kForever for one that never does.
    uint32_t Remaining() const { return IsForever() ? kForever : RemainingAt(platform::tickCount()); }
    // The same as of the tick count now, read by the caller.
    uint32_t RemainingAt(uint32_t now) const {
        if (IsForever()) return kForever;
        const uint32_t elapsed = now - m_start;
        return elapsed < m_timeout ? m_timeout - elapsed : 0;
    }
    bool Expired() const { return Remaining() == 0; }
    bool IsForever() const { return m_timeout == kForever; }

    uint32_t StartTick() const { return m_start; }
    uint32_t TimeoutMs() const { return m_timeout; }

private:
    Deadline(uint32_t startTick, uint32_t timeoutMs) : m_start(startTick), m_timeout(timeoutMs) {}

    uint32_t m_start;
    uint32_t m_timeout;
};

}  // namespace runtime
