// Events, semaphores and waits: wake-ups must not be lost, and a wait consumes exactly the
// object it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Waitable.h"

using namespace platform;

namespace {

// Closes the handles of a test on every exit path.
struct Handles {
    std::vector<Handle> list;
    Handle add(Handle h) {
        list.push_back(h);
        return h;
    }
    ~Handles() {
        for (Handle h : list) closeHandle(h);
    }
};

bool isSignalled(Handle h) {
    return waitOne(h, 0) == kWaitObject0;
}

}  // namespace

TEST(Waitable, EventSetBeforeWaitIsKept) {
    Handles h;
    Handle autoEvent = h.add(createEvent(false, false));
    Handle manualEvent = h.add(createEvent(true, false));
    ASSERT_TRUE(setEvent(autoEvent));
    ASSERT_TRUE(setEvent(manualEvent));

    EXPECT_EQ(waitOne(autoEvent, kInfinite), kWaitObject0);
    EXPECT_EQ(waitOne(autoEvent, 0), kWaitTimeout) << "auto-reset event must be reset by the wait";

    EXPECT_EQ(waitOne(manualEvent, kInfinite), kWaitObject0);
    EXPECT_EQ(waitOne(manualEvent, 0), kWaitObject0) << "manual-reset event stays set";
    ASSERT_TRUE(resetEvent(manualEvent));
    EXPECT_EQ(waitOne(manualEvent, 0), kWaitTimeout);

    Handle initiallySet = h.add(createEvent(false, true));
    EXPECT_TRUE(isSignalled(initiallySet));
}

TEST(Waitable, TimeoutIsAResultAndWaitsAtLeastTheTime) {
    Handles h;
    Handle event = h.add(createEvent(false, false));
    const uint64_t start = performanceCounter();
    EXPECT_EQ(waitOne(event, 30), kWaitTimeout);
    const double elapsedMs = double(performanceCounter() - start) * 1000.0 / double(performanceFrequency());
    EXPECT_GE(elapsedMs, 29.0);
}

// A wait that returns only at its time-out although the signal came long before is a lost
// wake-up (the last look at the deadline would still report the object).
constexpr uint32_t kLostWakeUpMs = 2000;

bool waitedLong(uint64_t start) {
    return double(performanceCounter() - start) * 1000.0 / double(performanceFrequency()) >= kLostWakeUpMs / 2;
}

// Two threads bounce through two auto-reset events; each set races the other side's wait.
// The signalled event is first among 64, so a set that lands while the wait is still
// scanning the others falls into the window where a careless wait loses it.
TEST(Waitable, PingPongLosesNoWakeUp) {
    Handles h;
    Handle ping = h.add(createEvent(false, false));
    Handle pong = h.add(createEvent(false, false));
    std::vector<Handle> pingSet{ping}, pongSet{pong};
    for (uint32_t i = 1; i < kMaximumWaitObjects; ++i) {
        pingSet.push_back(h.add(createEvent(false, false)));
        pongSet.push_back(h.add(createEvent(true, false)));
    }
    constexpr int kRounds = 10000;
    std::atomic<int> failures{0};
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            const uint64_t start = performanceCounter();
            if (waitAny(kMaximumWaitObjects, pingSet.data(), kLostWakeUpMs) != kWaitObject0 || waitedLong(start)) {
                ++failures;
                return;
            }
            setEvent(pong);
        }
    });
    for (int i = 0; i < kRounds && failures == 0; ++i) {
        setEvent(ping);
        const uint64_t start = performanceCounter();
        if (waitAny(kMaximumWaitObjects, pongSet.data(), kLostWakeUpMs) != kWaitObject0 || waitedLong(start))
            ++failures;
    }
    peer.join();
    EXPECT_EQ(failures.load(), 0);
}

// Several producers and several consumers on one semaphore: every release is received
// exactly once, also when a signal wakes waiters that then find it taken.
TEST(Waitable, SemaphoreCountsEveryRelease) {
    Handles h;
    Handle semaphore = h.add(createSemaphore(0, 1000000));
    Handle stop = h.add(createEvent(true, false));
    constexpr int kProducers = 3, kConsumers = 3, kEach = 5000;
    std::atomic<int> received{0};
    std::atomic<bool> lost{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            Handle objects[] = {stop, semaphore};
            for (;;) {
                const uint64_t start = performanceCounter();
                const uint32_t r = waitAny(2, objects, kLostWakeUpMs);
                if (r == kWaitObject0) return;
                if (r != kWaitObject0 + 1 || waitedLong(start)) {
                    lost = true;
                    return;
                }
                if (++received == kProducers * kEach) setEvent(stop);
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) releaseSemaphore(semaphore, 1);
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(lost.load());
    EXPECT_EQ(received.load(), kProducers * kEach);
    EXPECT_EQ(waitOne(semaphore, 0), kWaitTimeout);
}

TEST(Waitable, AutoResetEventReleasesOneWaiterPerSet) {
    for (int round = 0; round < 10; ++round) {
        Handles h;
        Handle event = h.add(createEvent(false, false));
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (waitOne(event, 50) == kWaitObject0) ++woken;
            });
        setEvent(event);
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken.load(), 1) << "round " << round;
    }
}

TEST(Waitable, ManualResetEventReleasesAllWaiters) {
    Handles h;
    Handle event = h.add(createEvent(true, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (waitOne(event, 5000) == kWaitObject0) ++woken;
        });
    setEvent(event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

// More waiters than one signal wakes after leaving the object's lock: the rest are woken
// under it, and none is left behind.
TEST(Waitable, ManualResetEventReleasesManyWaiters) {
    Handles h;
    Handle event = h.add(createEvent(true, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 20; ++i)
        waiters.emplace_back([&] {
            if (waitOne(event, 5000) == kWaitObject0) ++woken;
        });
    setEvent(event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 20);
}

// Waits that end (by signal or by time-out) while signallers are still waking them: a
// wait must not return, and its stack go, under a signaller that is about to wake it.
TEST(Waitable, WaitsEndWhileSignallersRaceThem) {
    Handles h;
    Handle manual = h.add(createEvent(true, false));
    Handle single = h.add(createEvent(false, false));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> signallers;
    for (int i = 0; i < 2; ++i)
        signallers.emplace_back([&] {
            while (!stop.load()) {
                setEvent(manual);
                resetEvent(manual);
                setEvent(single);
            }
        });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 12; ++i)
        waiters.emplace_back([&] {
            const Handle both[2] = {manual, single};
            for (int n = 0; n < 1000; ++n) {
                const uint32_t r = waitAny(2, both, 1);
                if (r != kWaitObject0 && r != kWaitObject0 + 1 && r != kWaitTimeout) ++bad;
            }
        });
    for (auto& t : waiters) t.join();
    stop.store(true);
    for (auto& t : signallers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Waitable, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    struct Case {
        std::vector<int> signalled;
        int expected;
    };
    const Case cases[] = {{{0}, 0}, {{3}, 3}, {{1, 3}, 1}, {{2, 0, 1}, 0}, {{63}, 63}, {{62, 63}, 62}};
    for (const Case& c : cases) {
        Handles h;
        std::vector<Handle> events;
        for (int i = 0; i < 64; ++i) events.push_back(h.add(createEvent(false, false)));
        for (int i : c.signalled) setEvent(events[i]);

        EXPECT_EQ(waitAny(64, events.data(), 0), kWaitObject0 + uint32_t(c.expected));
        for (int i : c.signalled)
            EXPECT_EQ(isSignalled(events[i]), i != c.expected) << "event " << i << " of case " << c.expected;
    }
}

TEST(Waitable, WaitAnyTakesOneSemaphoreCountAndLeavesTheRest) {
    Handles h;
    Handle semaphore = h.add(createSemaphore(2, 5));
    Handle event = h.add(createEvent(false, true));
    Handle objects[] = {semaphore, event};
    EXPECT_EQ(waitAny(2, objects, 0), kWaitObject0);
    EXPECT_TRUE(isSignalled(event)) << "the event at index 1 must not be consumed";
    EXPECT_TRUE(isSignalled(semaphore));
    EXPECT_EQ(waitOne(semaphore, 0), kWaitTimeout);
}

TEST(Waitable, WaitAnyWakesForALaterIndexWhileBlocked) {
    Handles h;
    Handle a = h.add(createEvent(false, false));
    Handle b = h.add(createEvent(false, false));
    std::thread setter([&] { setEvent(b); });
    Handle objects[] = {a, b};
    EXPECT_EQ(waitAny(2, objects, 5000), kWaitObject0 + 1);
    setter.join();
    EXPECT_FALSE(isSignalled(a));
    EXPECT_FALSE(isSignalled(b));
}

TEST(Waitable, SemaphoreRespectsItsMaximum) {
    Handles h;
    Handle semaphore = h.add(createSemaphore(1, 3));
    int32_t previous = -1;
    EXPECT_TRUE(releaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    EXPECT_FALSE(releaseSemaphore(semaphore, 1, &previous)) << "would pass the maximum";
    EXPECT_EQ(previous, -1);
    EXPECT_FALSE(releaseSemaphore(semaphore, -1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitOne(semaphore, 0), kWaitObject0);
    EXPECT_EQ(waitOne(semaphore, 0), kWaitTimeout) << "a refused release must not have added";

    EXPECT_EQ(createSemaphore(4, 3), nullptr);
    EXPECT_EQ(createSemaphore(-1, 3), nullptr);
    EXPECT_EQ(createSemaphore(0, 0), nullptr);
}

TEST(Waitable, BadArgumentsFailWithoutConsuming) {
    Handles h;
    Handle event = h.add(createEvent(false, true));
    Handle semaphore = h.add(createSemaphore(0, 1));
    alignas(16) unsigned char notAnObject[256] = {};
    Handle withNull[] = {event, nullptr};
    Handle withGarbage[] = {event, notAnObject};
    EXPECT_EQ(waitAny(2, withNull, 0), kWaitFailed);
#ifndef _WIN32
    // On Windows this value is the current-process pseudo handle, a valid object.
    Handle withInvalid[] = {event, kInvalidHandle};
    EXPECT_EQ(waitAny(2, withInvalid, 0), kWaitFailed);
    EXPECT_FALSE(closeHandle(kInvalidHandle));
#endif
    EXPECT_EQ(waitAny(2, withGarbage, 0), kWaitFailed);
    EXPECT_EQ(waitAny(0, withNull, 0), kWaitFailed);
    EXPECT_EQ(waitAny(kMaximumWaitObjects + 1, withNull, 0), kWaitFailed);
    EXPECT_EQ(waitAny(1, nullptr, 0), kWaitFailed);
    EXPECT_TRUE(isSignalled(event)) << "a failed wait must not consume";

    EXPECT_FALSE(setEvent(nullptr));
    EXPECT_FALSE(setEvent(semaphore)) << "a semaphore is not an event";
    EXPECT_FALSE(releaseSemaphore(event, 1)) << "an event is not a semaphore";
    EXPECT_FALSE(closeHandle(nullptr));
    EXPECT_FALSE(closeHandle(notAnObject));
}

// One-object waits on what is not an object fail at once and do not block.
TEST(Waitable, OneObjectWaitsFailOnBadHandles) {
    alignas(16) unsigned char notAnObject[256] = {};
    Handle garbage = notAnObject;
    EXPECT_EQ(waitOne(nullptr, 0), kWaitFailed);
    EXPECT_EQ(waitOne(nullptr, kInfinite), kWaitFailed);
    EXPECT_EQ(waitOne(garbage, 0), kWaitFailed);
    EXPECT_EQ(waitAny(1, &garbage, 0), kWaitFailed);
#ifndef _WIN32
    EXPECT_EQ(waitOne(kInvalidHandle, kInfinite), kWaitFailed);
    EXPECT_EQ(waitOne(garbage, kInfinite), kWaitFailed);
#endif
}

// Each set of an auto-reset event releases exactly one of many waiters, whether they wait
// on it alone or among other objects: none is left asleep while the event is set, and no
// set releases two.
TEST(Waitable, ManyWaitersOnOneAutoResetEventGetOneSignalEach) {
    Handles h;
    Handle event = h.add(createEvent(false, false));
    Handle never = h.add(createEvent(false, false));
    Handle ack = h.add(createSemaphore(0, 1000));
    constexpr int kWaiters = 8, kEach = 50;
    std::atomic<int> woken{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w)
        waiters.emplace_back([&, w] {
            const Handle several[] = {never, event};
            for (int i = 0; i < kEach; ++i) {
                const uint32_t r = w % 2 == 0 ? waitOne(event, kLostWakeUpMs) : waitAny(2, several, kLostWakeUpMs);
                if (r != (w % 2 == 0 ? kWaitObject0 : kWaitObject0 + 1)) {
                    ++failures;
                    return;
                }
                ++woken;
                releaseSemaphore(ack, 1);
            }
        });
    for (int i = 0; i < kWaiters * kEach && failures == 0; ++i) {
        ASSERT_TRUE(setEvent(event));
        // The next set only once this one was taken, so that sets do not merge.
        if (waitOne(ack, kLostWakeUpMs) != kWaitObject0) ++failures;
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(woken.load(), kWaiters * kEach);
    EXPECT_FALSE(isSignalled(ack)) << "a set released more than one waiter";
    EXPECT_FALSE(isSignalled(event)) << "a set was lost to a waiter that did not take it";
}

// Waiters that keep timing out while counts are released: every count is taken exactly
// once, by a wait that reports it or by the final drain.
TEST(Waitable, SemaphoreReleasesRacingTimeOutsAreNeitherLostNorDoubled) {
    Handles h;
    Handle semaphore = h.add(createSemaphore(0, 1000000));
    Handle never = h.add(createEvent(false, false));
    constexpr int kReleasers = 2, kEach = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w)
        waiters.emplace_back([&, w] {
            const Handle several[] = {never, semaphore};
            while (!stop.load()) {
                const uint32_t r = w % 2 == 0 ? waitOne(semaphore, 1) : waitAny(2, several, 1);
                if (r == (w % 2 == 0 ? kWaitObject0 : kWaitObject0 + 1)) ++taken;
            }
        });
    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r)
        releasers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(releaseSemaphore(semaphore, 1));
                if (i % 64 == 0) std::this_thread::yield();  // let some waits time out
            }
        });
    for (auto& t : releasers) t.join();
    stop.store(true);
    for (auto& t : waiters) t.join();
    int drained = 0;
    while (waitOne(semaphore, 0) == kWaitObject0) ++drained;
    EXPECT_EQ(taken.load() + drained, kReleasers * kEach);
}

// The lowest signalled index wins also in a wait that may block, over mixed kinds, and only
// the winner is consumed.
TEST(Waitable, BlockingWaitAnyTakesTheLowestSignalledIndex) {
    Handles h;
    Handle autoEvent = h.add(createEvent(false, false));
    Handle manualEvent = h.add(createEvent(true, false));
    Handle semaphore = h.add(createSemaphore(0, 5));
    // A wait may not name one object twice (Windows fails it).
    Handle unset = h.add(createEvent(false, false));
    Handle unset1 = h.add(createEvent(false, false));
    Handle unset2 = h.add(createEvent(true, false));
    struct Case {
        std::vector<Handle> objects;
        uint32_t expected;
    };
    ASSERT_TRUE(setEvent(manualEvent));
    ASSERT_TRUE(releaseSemaphore(semaphore, 2));
    const Case cases[] = {
        {{unset, semaphore, manualEvent}, 1},
        {{unset, manualEvent, semaphore}, 1},
        {{unset, unset1, unset2, semaphore}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(waitAny(uint32_t(c.objects.size()), c.objects.data(), 5000), kWaitObject0 + c.expected);
    EXPECT_TRUE(isSignalled(manualEvent));
    EXPECT_EQ(waitOne(semaphore, 0), kWaitTimeout) << "only the two winning waits may take a count";

    ASSERT_TRUE(setEvent(autoEvent));
    Handle objects[] = {unset, autoEvent, manualEvent};
    EXPECT_EQ(waitAny(3, objects, kInfinite), kWaitObject0 + 1);
    EXPECT_FALSE(isSignalled(autoEvent));
    EXPECT_EQ(waitAny(3, objects, kInfinite), kWaitObject0 + 2);
}
