#pragma once
// One process-wide thread that runs short callbacks at deadlines, so that the timers of
// every connection (router registration retries, link pings) share one thread instead of
// each owning some.
//
// What a callback may do: it runs on the timer thread, and while it runs every other
// timer of the process waits. So it is short and never blocks: no wait for another
// thread or for I/O, no write that may wait for the other end (use the non-blocking
// forms and look again later), no lock that anyone holds across such a wait. It may
// schedule, reschedule and cancel entries (its own too) and destroy its own entry; it
// does not make new entries. An exception that escapes it is reported on the console and
// the thread goes on.
//
// Threads: ScheduleIn, ScheduleAt, Cancel and IsScheduled from any thread. Cancel returns
// only when the callback is not running and will not be called again, unless a later
// Schedule asks for it, so the owner may then destroy what the callback uses (Schedules
// made while Cancel waits are refused). From inside its own callback Cancel cannot wait;
// it returns at once, and the callback is not called again after it returns unless it
// schedules itself later in the same run. As Cancel waits for a running callback, it is
// never called while holding a lock that the callback takes.
//
// Lifetime: the first entry made starts the thread; the destruction of the last one ends
// it and waits for it (or, done inside a callback, lets it end right after). So when the
// host frees the library after its last connection, no thread of ours is left running
// its code; while connections exist the library holds its module (see
// platform/Module.h). In an exiting Windows process the thread is left to the system.
//
// Ticks: the 32-bit millisecond counter. Deadlines compare modulo 2^32 and lie at most
// kMaxDelayMs ahead, so the order of the heap holds across the wrap.
#include <cstdint>
#include <functional>
#include <memory>

namespace runtime {

class TimerService;

class TimerEntry {
public:
    static constexpr uint32_t kMaxDelayMs = 0x3FFFFFFFu;

    // Not scheduled yet. Throws std::runtime_error when the first entry cannot start the
    // thread.
    explicit TimerEntry(std::function<void()> callback);
    // Cancels (see above).
    ~TimerEntry();
    TimerEntry(const TimerEntry&) = delete;
    TimerEntry& operator=(const TimerEntry&) = delete;

    // (Re)schedules one call delayMs from now (at most kMaxDelayMs) or at a tick; a
    // deadline already passed runs as soon as the thread is free. Equal deadlines run in
    // the order they were set.
    void ScheduleIn(uint32_t delayMs);
    void ScheduleAt(uint32_t deadlineTick);
    void Cancel();
    bool IsScheduled() const;

    struct Slot;

private:
    std::shared_ptr<TimerService> m_service;
    std::shared_ptr<Slot> m_slot;
};

// Whether the caller is the shared timer thread, i.e. inside a callback of an entry. Code
// that may be reached from there and would call out to the host asks this first.
bool OnTimerThread();

// Not for the library: whether the shared thread exists (for tests of its lifetime).
bool TimerThreadRunningForTesting();

}  // namespace runtime
