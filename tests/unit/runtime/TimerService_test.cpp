#include "runtime/TimerService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/OwnedHandle.h"
#include "support/WaitableRecord.h"

namespace {

using runtime::TimerEntry;

// The order in which callbacks ran, by the number each was given.
struct Calls : testsupport::WaitableRecord {
    std::vector<int> order;
    void Add(int n) {
        Record([&] { order.push_back(n); });
    }
    bool WaitCount(size_t n, unsigned timeoutMs = 2000) {
        return WaitUntil(timeoutMs, [&] { return order.size() >= n; });
    }
    std::vector<int> Order() {
        return With([&] { return order; });
    }
};

// Entries numbered from 0 that note their number when they run.
std::vector<std::unique_ptr<TimerEntry>> MakeEntries(Calls& calls, int count) {
    std::vector<std::unique_ptr<TimerEntry>> entries;
    for (int i = 0; i < count; ++i) entries.push_back(std::make_unique<TimerEntry>([&calls, i] { calls.Add(i); }));
    return entries;
}

class ClockOffset {
public:
    explicit ClockOffset(uint32_t offset) { platform::setTickOffsetForTesting(offset); }
    ~ClockOffset() { platform::setTickOffsetForTesting(0); }
};

}  // namespace

TEST(TimerService, DeadlinesRunInOrderAlsoAcrossTheTickWrap) {
    struct Case {
        const char* name;
        uint32_t ticksBeforeWrap;  // 0: the clock as it is
    };
    for (const Case c : {Case{"plain", 0}, Case{"wrapping", 40}}) {
        SCOPED_TRACE(c.name);
        ClockOffset offset(c.ticksBeforeWrap == 0 ? 0 : 0u - c.ticksBeforeWrap - platform::tickCount());
        Calls calls;
        auto entries = MakeEntries(calls, 5);
        const uint32_t now = platform::tickCount();
        // Equal deadlines run in the order they were set; entry 4 is already due.
        const uint32_t at[5] = {now + 90, now + 20, now + 60, now + 20, now - 5};
        for (int i = 0; i < 5; ++i) entries[i]->ScheduleAt(at[i]);
        ASSERT_TRUE(calls.WaitCount(5));
        EXPECT_EQ(calls.Order(), (std::vector<int>{4, 1, 3, 2, 0}));
        for (const auto& e : entries) EXPECT_FALSE(e->IsScheduled());
    }
}

TEST(TimerService, RescheduleMovesTheOneCall) {
    Calls calls;
    auto entries = MakeEntries(calls, 3);
    entries[0]->ScheduleIn(5000);
    entries[1]->ScheduleIn(10);
    entries[2]->ScheduleIn(60);   // the marker
    entries[0]->ScheduleIn(20);   // earlier
    entries[1]->ScheduleIn(120);  // later, past the marker
    EXPECT_TRUE(entries[0]->IsScheduled());
    ASSERT_TRUE(calls.WaitCount(3));
    EXPECT_EQ(calls.Order(), (std::vector<int>{0, 2, 1}));
    // Each ran once: nothing is left in the heap for them.
    EXPECT_FALSE(calls.WaitCount(4, 100));
}

TEST(TimerService, ManyEntriesCancelledAndMovedKeepTheHeapInOrder) {
    constexpr int kCount = 60;
    Calls calls;
    auto entries = MakeEntries(calls, kCount);
    const uint32_t now = platform::tickCount();
    // Distinct final deadlines in a scrambled order; every entry is set twice, and every
    // third one is cancelled, so that entries leave the middle of the heap.
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) entries[i]->ScheduleAt(now + 400 - static_cast<uint32_t>(i));
    for (int i = 0; i < kCount; ++i) {
        const int slot = (i * 37) % kCount;
        entries[i]->ScheduleAt(now + 30 + static_cast<uint32_t>(slot) * 2);
    }
    for (int i = 0; i < kCount; i += 3) entries[i]->Cancel();
    for (int slot = 0; slot < kCount; ++slot)
        for (int i = 0; i < kCount; ++i)
            if ((i * 37) % kCount == slot && i % 3 != 0) expected.push_back(i);
    ASSERT_TRUE(calls.WaitCount(expected.size()));
    EXPECT_EQ(calls.Order(), expected);
}

TEST(TimerService, CancelWaitsForARunningCallbackThatThenIsNotCalledAgain) {
    platform::Event entered(platform::EventReset::Manual, false);
    platform::Event release(platform::EventReset::Manual, false);
    platform::Event cancelled(platform::EventReset::Manual, false);
    std::atomic<int> runs{0};
    TimerEntry* self = nullptr;
    TimerEntry entry([&] {
        entered.Set();
        if (++runs > 1) return;
        release.Wait(5000);
        self->ScheduleIn(0);  // asked for while Cancel waits: refused
    });
    self = &entry;
    entry.ScheduleIn(0);
    ASSERT_EQ(entered.Wait(2000), platform::kWaitObject0);
    std::thread canceller([&] {
        entry.Cancel();
        cancelled.Set();
    });
    EXPECT_EQ(cancelled.Wait(50), platform::kWaitTimeout);  // still inside the callback
    release.Set();
    EXPECT_EQ(cancelled.Wait(2000), platform::kWaitObject0);
    canceller.join();
    EXPECT_FALSE(entry.IsScheduled());

    // An entry due later runs, and the cancelled one has not run again before it.
    Calls calls;
    auto marker = MakeEntries(calls, 1);
    marker[0]->ScheduleIn(30);
    ASSERT_TRUE(calls.WaitCount(1));
    EXPECT_EQ(runs.load(), 1);
    // Cancelled is not closed: it can be scheduled again.
    entered.Reset();
    entry.ScheduleIn(0);
    EXPECT_EQ(entered.Wait(2000), platform::kWaitObject0);
}

TEST(TimerService, CancelInsideTheCallbackReturnsAndTheOwnerMayGo) {
    // An owner that reschedules itself, then cancels and destroys itself from inside.
    struct Owner {
        std::unique_ptr<TimerEntry> timer;
        int runs = 0;
    };
    platform::Event gone(platform::EventReset::Manual, false);
    auto* owner = new Owner;
    owner->timer = std::make_unique<TimerEntry>([owner, &gone] {
        if (++owner->runs < 3) {
            owner->timer->ScheduleIn(1);
            return;
        }
        owner->timer->ScheduleIn(0);
        owner->timer->Cancel();  // no wait for itself; the line above is undone
        EXPECT_FALSE(owner->timer->IsScheduled());
        delete owner;
        gone.Set();
    });
    owner->timer->ScheduleIn(0);
    ASSERT_EQ(gone.Wait(2000), platform::kWaitObject0);

    // That was the last entry: the thread ended itself, and a new entry starts it again.
    Calls calls;
    auto entries = MakeEntries(calls, 1);
    entries[0]->ScheduleIn(0);
    EXPECT_TRUE(calls.WaitCount(1));
}

TEST(TimerService, ThreadLivesWhileEntriesExistAndSurvivesAThrowingCallback) {
    EXPECT_FALSE(runtime::TimerThreadRunningForTesting());
    {
        Calls calls;
        TimerEntry throwing([] { throw std::runtime_error("from a test callback"); });
        auto entries = MakeEntries(calls, 1);
        EXPECT_TRUE(runtime::TimerThreadRunningForTesting());
        throwing.ScheduleIn(0);
        entries[0]->ScheduleIn(10);
        EXPECT_TRUE(calls.WaitCount(1));
    }
    EXPECT_FALSE(runtime::TimerThreadRunningForTesting());
}

TEST(TimerService, CallbacksKnowTheyRunOnTheTimerThread) {
    EXPECT_FALSE(runtime::OnTimerThread());
    Calls calls;
    TimerEntry entry([&] { calls.Add(runtime::OnTimerThread() ? 1 : 0); });
    entry.ScheduleIn(0);
    ASSERT_TRUE(calls.WaitCount(1));
    EXPECT_EQ(calls.Order(), std::vector<int>{1});
    bool other = true;
    std::thread([&] { other = runtime::OnTimerThread(); }).join();
    EXPECT_FALSE(other);
}
