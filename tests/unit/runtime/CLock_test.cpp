/*
 * Tests the scoped holders of a critical section and the wrapping sequence counter. Whether a
 * section is held is checked from a second thread, since the section is recursive and its owner
 * can enter it again at will. The counter tests start close to the maximum, so that the wrap comes
 * after a few calls.
 */
#include "runtime/CLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/CSequenceManager.h"

namespace {

// True when another thread can enter the section right now.
bool freeForOthers(platform::CriticalSection& section) {
    bool entered = false;
    std::thread probe([&] {
        entered = section.tryEnter();
        // The thread that entered must also leave, so the probe changes nothing for the caller.
        if (entered) section.leave();
    });
    // The join makes the plain bool ready to read.
    probe.join();
    return entered;
}

}  // namespace

TEST(CLock, HoldsForTheBlockAndIsRecursive) {
    platform::CriticalSection section;
    {
        CLock outer(&section);
        EXPECT_FALSE(freeForOthers(section));
        {
            CLockEx inner(&section, L"Test::Inner");  // same thread enters again
            CLockEx plain(&section);
        }
        EXPECT_FALSE(freeForOthers(section));
    }
    EXPECT_TRUE(freeForOthers(section));
}

TEST(CLock, UnwindingLeavesTheSection) {
    platform::CriticalSection section;
    EXPECT_THROW(
        {
            CLock lock(&section);
            throw std::runtime_error("x");
        },
        std::runtime_error);
    EXPECT_TRUE(freeForOthers(section));
    EXPECT_THROW(
        {
            CCritLock lock(&section);
            lock.Lock();
            throw std::runtime_error("x");
        },
        std::runtime_error);
    EXPECT_TRUE(freeForOthers(section));
}

TEST(CCritLock, ReleasesOnlyWhatItHolds) {
    platform::CriticalSection section;
    {
        CCritLock never(&section);  // built unlocked, destroyed unlocked
        EXPECT_FALSE(never.IsLocked());
        EXPECT_TRUE(freeForOthers(section));
    }
    EXPECT_TRUE(freeForOthers(section));

    // The section is entered twice in all (once by us, once by the holder): a double
    // Release must leave it only once, so it stays ours.
    section.enter();
    {
        CCritLock lock(&section);
        // The section is now entered twice. The first Release brings it to one and the second does
        // nothing; if it left again, the count would be 0 and the probe would get in.
        ASSERT_TRUE(lock.TryLock());
        lock.Release();
        lock.Release();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(freeForOthers(section));
    }
    EXPECT_FALSE(freeForOthers(section));
    section.leave();
    EXPECT_TRUE(freeForOthers(section));

    // An owner that entered by itself hands the leave to the holder.
    section.enter();
    {
        CCritLock lock(&section);
        // Records ownership without entering, so the destructor's single leave matches the enter
        // above.
        lock.MarkLocked();
    }
    EXPECT_TRUE(freeForOthers(section));
}

TEST(CCritLock, TryLockFailsWhileAnotherThreadHolds) {
    platform::CriticalSection section;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        CLock lock(&section);
        // Set only once the lock is held, so the TryLock below is sure to meet a taken section.
        held = true;
        while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    CCritLock lock(&section);
    EXPECT_FALSE(lock.TryLock());
    EXPECT_FALSE(lock.IsLocked());
    // Must precede Lock: the holder leaves only after seeing done, and the two would otherwise
    // wait for each other for ever.
    done = true;
    lock.Lock();  // blocks until the holder leaves
    EXPECT_TRUE(lock.IsLocked());
    holder.join();
}

TEST(CSequenceManager, CountsFromOneAndWrapsBeforeNegative) {
    CSequenceManager<long, long> fresh;
    EXPECT_EQ(fresh.GetNext(), 1);
    EXPECT_EQ(fresh.GetNext(), 2);

    // GetNext steps first and then returns, so the start value itself is not handed out. After
    // 0x7FFFFFFF comes 1, not 0.
    CSequenceManager<long, long> nearEnd(0x7FFFFFFD, CSequenceManager<long, long>::kDefaultMaximum, 0);
    EXPECT_EQ(nearEnd.GetNext(), 0x7FFFFFFE);
    EXPECT_EQ(nearEnd.GetNext(), 0x7FFFFFFF);
    EXPECT_EQ(nearEnd.GetNext(), 1);
    EXPECT_EQ(nearEnd.GetNext(), 2);
}

TEST(CSequenceManager, ConcurrentCallersNeverSeeZeroOrNegative) {
    // The four threads make 8000 calls and the maximum is reached on call 2001, so the wrap
    // happens while they compete.
    CSequenceManager<long, long> seq(0x7FFFFFFE - 2000, CSequenceManager<long, long>::kDefaultMaximum, 0);
    std::atomic<int> bad{0};
    std::thread workers[4];
    for (auto& w : workers)
        w = std::thread([&] {
            for (int i = 0; i < 2000; ++i)
                if (seq.GetNext() <= 0) ++bad;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(bad.load(), 0);
}
