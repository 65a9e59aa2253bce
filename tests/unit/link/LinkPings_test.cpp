/*
 * Checks how the current tick, the last send and the last receive decide between pinging, waiting
 * and reporting silence, using fixed tick values instead of a running link or clock.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "link/LinkPings.h"

using namespace OrvStack;

TEST(LinkPings, EachLookPingsWaitsOrFindsTheLinkSilentAcrossTheTickWrap) {
    using Step = LinkPings::Step;
    constexpr uint32_t kInterval = 100, kLimit = 1000;
    struct Case {
        const char* what;
        uint32_t now, lastSend, lastReceive;
        Step step;
        uint32_t until;  // for WaitUntil
    };
    // Sums wrap in uint32_t: wrap + kInterval is 84, a smaller number than now, so comparing ticks
    // directly instead of by unsigned difference would misjudge these rows.
    const uint32_t wrap = 0xFFFFFFF0u;  // 16 ticks before the count wraps
    // Both bounds are inclusive: 5100 - 5000 = 100 is already due, 5080 - 4080 = 1000 already
    // silent. A wait ends at the earlier of the two, as with 5080 against 4990 + 100 = 5090.
    const Case cases[] = {
        {"just sent, just heard: next ping", 5000, 5000, 5000, Step::WaitUntil, 5100},
        {"interval passed", 5100, 5000, 5000, Step::PingDue, 0},
        {"deadline and next ping at once", 5050, 5000, 4100, Step::WaitUntil, 5100},
        {"deadline sooner than the next ping", 5000, 4990, 4080, Step::WaitUntil, 5080},
        {"deadline reached", 5080, 5000, 4080, Step::Silent, 0},
        {"silent beats a due ping", 6000, 4000, 4000, Step::Silent, 0},
        {"next ping past the wrap", wrap, wrap, wrap, Step::WaitUntil, wrap + kInterval},
        {"ping due past the wrap", wrap + 200, wrap, wrap + 150, Step::PingDue, 0},
        {"silent past the wrap", wrap + 1000, wrap - 10, wrap, Step::Silent, 0},
    };
    for (const Case& c : cases) {
        const LinkPings::Look look = LinkPings::Decide(c.now, c.lastSend, c.lastReceive, kInterval, kLimit);
        EXPECT_EQ(look.step, c.step) << c.what;
        // The 0 in the other rows is a filler, not an expected value.
        if (c.step == Step::WaitUntil) {
            EXPECT_EQ(look.until, c.until) << c.what;
        }
    }
}
