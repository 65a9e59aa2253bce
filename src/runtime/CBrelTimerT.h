#pragma once
// A time-out service: a table of time-out entries served by one worker thread, which
// releases a counting semaphore whenever an entry expires. Ticks are the 32-bit
// millisecond counter and wrap.
// Kept as the design describes it and tested; the stack itself times its registration
// retries and pings with the process's one TimerService (runtime/TimerService.h).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"
#include "runtime/CBrelThreadObject.h"
#include "runtime/CLock.h"

// One time-out entry. The notify event is not owned.
class CBrelTimeOutBase {
public:
    static constexpr uint32_t kNever = 0xFFFFFFFFu;

    CBrelTimeOutBase(platform::Handle notifyEvent, uint32_t keep, uint32_t interval, uint32_t startTick, int32_t id)
        : m_notify_event(notifyEvent),
          m_keep(keep),
          m_interval(interval),
          m_start_tick(startTick),
          m_last_tick(startTick),
          m_id(id) {}
    CBrelTimeOutBase(const CBrelTimeOutBase& other) { CopyFrom(other); }
    CBrelTimeOutBase& operator=(const CBrelTimeOutBase& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }
    virtual ~CBrelTimeOutBase() = default;

    virtual void Notify(uint32_t previousValue) = 0;

    virtual void SetInterval(uint32_t ms, bool notify) {
        if (ms == m_interval.load()) return;
        const uint32_t old = m_interval.exchange(ms);
        if (notify) Notify(old);
    }
    virtual uint32_t GetInterval() const { return m_interval.load(); }
    virtual void Restart(uint32_t now, bool notify) {
        const uint32_t old = m_start_tick.exchange(now);
        m_last_tick.exchange(m_start_tick.load());
        if (notify) Notify(old);
    }
    virtual void Fire(uint32_t now, bool notify) {
        const uint32_t old = m_last_tick.exchange(now);
        m_fire_count.fetch_add(1);
        if (notify) Notify(old);
    }
    virtual bool IsExpired(uint32_t now) const { return GetRemaining(now) == 0; }
    virtual uint32_t GetRemaining(uint32_t now) const {
        return Remaining(m_interval.load(), m_keep, m_start_tick.load(), m_last_tick.load(), now);
    }

    // Milliseconds until the entry expires at tick now (0: expired, kNever: never).
    static uint32_t Remaining(uint32_t interval, uint32_t keep, uint32_t startTick, uint32_t lastTick, uint32_t now) {
        if (interval == kNever) return kNever;
        if (keep == 0 && lastTick != startTick) return kNever;  // a one-shot that has fired
        uint64_t deadline = static_cast<uint64_t>(lastTick) + interval;
        if (now < lastTick) {  // the counter wrapped since the last tick
            const uint32_t gap = 0xFFFFFFFFu - lastTick;
            if (interval < gap) return 0;
            deadline = interval - gap;
        }
        return deadline > now ? static_cast<uint32_t>(deadline - now) : 0;
    }

    int32_t GetId() const { return m_id; }
    uint32_t GetKeep() const { return m_keep; }
    uint32_t GetFireCount() const { return m_fire_count.load(); }
    uint32_t GetStartTick() const { return m_start_tick.load(); }
    uint32_t GetLastTick() const { return m_last_tick.load(); }

protected:
    platform::Handle m_notify_event = nullptr;

private:
    void CopyFrom(const CBrelTimeOutBase& other) {
        m_notify_event = other.m_notify_event;
        m_keep = other.m_keep;
        m_interval = other.m_interval.load();
        m_start_tick = other.m_start_tick.load();
        m_last_tick = other.m_last_tick.load();
        m_fire_count = other.m_fire_count.load();
        m_id = other.m_id;
    }

    uint32_t m_keep = 0;
    std::atomic<uint32_t> m_interval{kNever};
    std::atomic<uint32_t> m_start_tick{0};
    std::atomic<uint32_t> m_last_tick{0};
    std::atomic<uint32_t> m_fire_count{0};
    int32_t m_id = 0;
};

class CBrelTimeOutEvent : public CBrelTimeOutBase {
public:
    using CBrelTimeOutBase::CBrelTimeOutBase;
    void Notify(uint32_t /*previousValue*/) override {
        if (m_notify_event) platform::setEvent(m_notify_event);
    }
};

namespace runtime::detail {
// Shared by every timer of the process: ids run 1 .. 0x10000000, then from 1 again.
inline std::atomic<int32_t> g_brel_timeout_id{0};

inline int32_t NextBrelTimeOutId() {
    int32_t current = g_brel_timeout_id.load();
    int32_t next;
    do {
        next = (current > 0x0FFFFFFF ? 0 : current) + 1;
    } while (!g_brel_timeout_id.compare_exchange_weak(current, next));
    return next;
}
}  // namespace runtime::detail

template <class E>
class CBrelTimerT;

template <>
struct CBrelClassName<CBrelTimerT<CBrelTimeOutEvent>> {
    static std::string Get() { return "class CBrelTimerT<class CBrelTimeOutEvent>"; }
};

template <class E>
class CBrelTimerT : public CBrelThreadObjectEx<CBrelTimerT<E>> {
    using Base = CBrelThreadObjectEx<CBrelTimerT<E>>;

public:
    static constexpr int32_t kWakeEventId = 2;
    static constexpr int32_t kMaximumExpiries = 256;

    CBrelTimerT() : m_expiry_semaphore(0, kMaximumExpiries), m_wake_event(platform::EventReset::Manual, false) {}

    // Released once each time an entry expires; the owner waits on it.
    platform::Handle GetExpirySemaphore() const { return m_expiry_semaphore.handle(); }

    int32_t AddTimeOut(uint32_t interval, uint32_t keep, uint32_t restart, uint32_t wake) {
        CLock lock(&m_timer_lock);
        const uint32_t now = platform::tickCount();
        const int32_t id = runtime::detail::NextBrelTimeOutId();
        m_timeouts.erase(id);
        auto& entry = m_timeouts.emplace(id, E(nullptr, keep, interval, now, id)).first->second;
        if (restart == 1) entry.Restart(now, false);
        if (wake != 0) m_wake_event.Set();
        return id;
    }

    bool SetTimeOut(int32_t id, uint32_t interval, uint32_t restart) {
        CLock lock(&m_timer_lock);
        auto it = m_timeouts.find(id);
        if (it == m_timeouts.end()) return false;
        if (restart == 1) it->second.Restart(platform::tickCount(), false);
        it->second.SetInterval(interval, false);
        m_wake_event.Set();
        return true;
    }

    void RemoveTimeOut(int32_t id) {
        CLock lock(&m_timer_lock);
        if (m_timeouts.erase(id) != 0) m_wake_event.Set();
    }

    uint32_t ThreadInit(platform::Handle /*stopEvent*/) override { return 1; }
    uint32_t ThreadExit() override { return 1; }
    void OnHandleSignaled(int32_t /*id*/, bool& /*keepRunning*/) override {}

    void OnInitHandles(typename Base::HandleList& /*list*/) override {
        this->AddHandle(kWakeEventId, m_wake_event.handle());
    }

    void GetNextTimeOut(uint32_t now, CBrelNextTimeOut& next) override {
        CLock lock(&m_timer_lock);
        now = LatestTick(now);
        for (const auto& [id, entry] : m_timeouts) {
            const uint32_t remaining = entry.GetRemaining(now);
            if (remaining < next.timeout) {
                next.id = id;
                next.timeout = remaining;
            }
        }
        m_wake_event.Reset();
    }

    void OnTimeOut(int32_t /*id*/, uint32_t now) override {
        CLock lock(&m_timer_lock);
        now = LatestTick(now);
        std::vector<int32_t> expired;
        bool any = false;
        for (auto& [id, entry] : m_timeouts) {
            if (!entry.IsExpired(now)) continue;
            any = true;
            entry.Fire(now, false);
            if (entry.GetKeep() == 0) expired.push_back(id);
        }
        // One release per pass however many expired; none for a wait that ended early.
        // At the maximum count the release fails: the owner already knows.
        if (any) m_expiry_semaphore.Release(1);
        for (int32_t id : expired) RemoveTimeOut(id);
    }

protected:
    platform::Semaphore m_expiry_semaphore;
    platform::Event m_wake_event;
    platform::CriticalSection m_timer_lock;
    std::map<int32_t, E> m_timeouts;

private:
    // Entries may have been restarted after the caller read the clock; a tick older
    // than their start would read as a wrap and expire them at once.
    static uint32_t LatestTick(uint32_t now) {
        const uint32_t current = platform::tickCount();
        return static_cast<int32_t>(current - now) > 0 ? current : now;
    }
};
