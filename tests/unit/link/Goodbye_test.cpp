// An up TCP link that the host ends, by disconnecting or by switching to another link, says
// Goodbye on the wire before it closes: the instrument then knows that the client left on
// purpose and need not wait out its silence limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "StalledPeer.h"
#include "orvclient/orvclient.h"
#include "support/Eventually.h"

namespace {

constexpr int kGoodbye = 2;

void ORV_CALL OnEvent(uint16_t, int32_t, const uint8_t*) {}
void ORV_CALL OnState(uint16_t) {}

uint32_t Connect(const linktest::StalledPeer& peer) {
    uint32_t handle = 0;
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", peer.Port().c_str(), OnEvent, OnState, &handle, 9000), ORV_RESULT_OK);
    uint16_t address = 0;
    EXPECT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK);
    return handle;
}

// The instrument's end hears a Goodbye before the stream ends (having heard it, it closes
// by itself).
void ExpectGoodbyeBeforeTheEnd(linktest::StalledPeer& peer) {
    using linktest::StallableLink;
    std::vector<int> trail;
    const auto ending = [&] {
        return std::find_if(trail.begin(), trail.end(),
                            [](int code) { return code == kGoodbye || code == StallableLink::kEndOfStream; });
    };
    ASSERT_TRUE(testsupport::Eventually(3000, [&] {
        trail = peer.ControlTrail();
        return ending() != trail.end();
    })) << "the instrument's end of the link saw neither a Goodbye nor a close";
    EXPECT_EQ(*ending(), kGoodbye) << "the stream ended before a Goodbye came";
}

TEST(Goodbye, DisconnectOfAnUpLinkSaysGoodbyeBeforeTheClose) {
    linktest::StalledPeer peer;
    const uint32_t handle = Connect(peer);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    ExpectGoodbyeBeforeTheEnd(peer);
}

TEST(Goodbye, SwitchAwayFromAnUpLinkSaysGoodbyeBeforeTheClose) {
    linktest::StalledPeer first;
    linktest::StalledPeer second;
    const uint32_t handle = Connect(first);
    EXPECT_EQ(SwitchLinkToTcp(handle, "127.0.0.1", second.Port().c_str(), 5000, 9000), ORV_RESULT_OK);
    ExpectGoodbyeBeforeTheEnd(first);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    ExpectGoodbyeBeforeTheEnd(second);
}

}  // namespace
