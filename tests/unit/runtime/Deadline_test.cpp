// Deadlines: what is left of a time-out, across the tick count's wrap, for 0, the longest
// finite time-out and the one that never ends.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "runtime/Deadline.h"

using runtime::Deadline;

static_assert(Deadline::kForever == platform::kInfinite, "a deadline's forever is the waits' infinite");

TEST(Deadline, RemainingAtCountsModulo32Bits) {
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t timeout;
        uint32_t now;
        uint32_t left;
    };
    constexpr uint32_t kLongest = Deadline::kForever - 1;
    const Case cases[] = {
        {"at the start", 1000, 500, 1000, 500},
        {"half way", 1000, 500, 1250, 250},
        {"just before", 1000, 500, 1499, 1},
        {"exactly at", 1000, 500, 1500, 0},
        {"long after", 1000, 500, 900000, 0},
        {"started before the wrap, read after it", 0xFFFFFFF0u, 100, 0x10, 68},
        {"passed after the wrap", 0xFFFFFFF0u, 100, 0x54, 0},
        {"ends exactly at the wrap", 0xFFFFFF9Cu, 100, 0, 0},
        {"zero time-out at its start", 42, 0, 42, 0},
        {"zero time-out across the wrap", 0xFFFFFFFFu, 0, 0, 0},
        {"longest finite at its start", 7, kLongest, 7, kLongest},
        {"longest finite, one tick on", 0xFFFFFFFFu, kLongest, 0, kLongest - 1},
        {"longest finite at its end", 7, kLongest, 7 + kLongest, 0},
    };
    for (const Case& c : cases) {
        const Deadline d = Deadline::From(c.start, c.timeout);
        EXPECT_EQ(d.RemainingAt(c.now), c.left) << c.what;
        EXPECT_FALSE(d.IsForever()) << c.what;
        EXPECT_NE(d.RemainingAt(c.now), Deadline::kForever) << c.what << ": a finite deadline never reads as forever";
    }
}

TEST(Deadline, ForeverNeverExpires) {
    for (const Deadline d : {Deadline::Never(), Deadline::In(Deadline::kForever), Deadline::From(5, Deadline::kForever)}) {
        EXPECT_TRUE(d.IsForever());
        EXPECT_FALSE(d.Expired());
        EXPECT_EQ(d.Remaining(), Deadline::kForever);
        EXPECT_EQ(d.RemainingAt(0), Deadline::kForever);
        EXPECT_EQ(d.RemainingAt(0xFFFFFFFFu), Deadline::kForever);
    }
}

TEST(Deadline, ReadsTheTickCountAcrossItsWrap) {
    // The clock is moved, not waited for: a deadline made just before the wrap still has
    // the rest of its time-out once the count has wrapped, and none after it.
    platform::setTickOffsetForTesting(0);
    const uint32_t real = platform::tickCount();
    const uint32_t nearWrap = 0xFFFFFF00u - real;
    platform::setTickOffsetForTesting(nearWrap);
    const Deadline d = Deadline::In(10000);
    EXPECT_LE(d.Remaining(), 10000u);

    platform::setTickOffsetForTesting(nearWrap + 0x200);  // 512 ms on, past the wrap
    const uint32_t after = platform::tickCount();
    const uint32_t left = d.Remaining();
    platform::setTickOffsetForTesting(nearWrap + 10000);  // the whole time-out on
    const bool expired = d.Expired();
    platform::setTickOffsetForTesting(0);

    EXPECT_LT(after, 0x80000000u) << "the count must have wrapped";
    EXPECT_LE(left, 10000u - 512u);
    EXPECT_GT(left, 0u);
    EXPECT_TRUE(expired);
}

TEST(Deadline, ZeroTimeOutHasExpiredAtOnce) {
    const Deadline d = Deadline::In(0);
    EXPECT_TRUE(d.Expired());
    EXPECT_EQ(d.Remaining(), 0u);
}
