// Tick count and performance counter.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Threads.h"

using namespace platform;

// Some platforms advance the tick count in steps of up to this many milliseconds.
constexpr uint32_t kTickGranularityMs = 16;

TEST(Clock, TickCountWrapsModulo32Bits) {
    // Put the tick count just below the wrap and let it pass.
    setTickOffsetForTesting(0);
    const uint32_t real = tickCount();
    setTickOffsetForTesting(0xFFFFFFF0u - real);
    const uint32_t before = tickCount();
    EXPECT_GE(before, 0xFFFFFFF0u);
    sleepMs(40);
    const uint32_t after = tickCount();
    setTickOffsetForTesting(0);

    EXPECT_LT(after, before) << "the count must have wrapped";
    const uint32_t elapsed = after - before;  // modulo 2^32
    EXPECT_GE(elapsed, 40u - kTickGranularityMs);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Clock, PerformanceCounterAdvancesAtItsFrequency) {
    const uint64_t frequency = performanceFrequency();
    ASSERT_GT(frequency, 0u);
    const uint64_t start = performanceCounter();
    const uint32_t startTick = tickCount();
    sleepMs(20);
    const uint64_t end = performanceCounter();
    const double ms = double(end - start) * 1000.0 / double(frequency);
    EXPECT_GE(ms, 19.0);
    EXPECT_GE(tickCount() - startTick, 20u - kTickGranularityMs);
}
