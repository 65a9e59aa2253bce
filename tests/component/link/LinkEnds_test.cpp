// How a TCP link ends, seen from a scripted instrument: one that the host ends, by
// disconnecting or by switching to another link, says Goodbye on the wire before it closes
// (the instrument then knows that the client left on purpose); one that a stray frame has
// put out of step with its instrument is rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "support/StalledPeer.h"
#include "orvclient/orvclient.h"
#include "support/Eventually.h"

namespace {

constexpr int kGoodbye = 2;

std::mutex g_state_lock;
std::vector<uint16_t> g_states;

void ORV_CALL OnEvent(uint16_t, int32_t, const uint8_t*) {}
void ORV_CALL OnState(uint16_t address) {
    std::lock_guard<std::mutex> g(g_state_lock);
    g_states.push_back(address);
}
std::vector<uint16_t> States() {
    std::lock_guard<std::mutex> g(g_state_lock);
    return g_states;
}

uint32_t Connect(const linktest::StalledPeer& peer, uint32_t linkTimeMs = 9000) {
    uint32_t handle = 0;
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", peer.Port().c_str(), OnEvent, OnState, &handle, linkTimeMs),
              ORV_RESULT_OK);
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

TEST(LinkLife, AStrayFrameFarAheadEndsTheLinkAndItComesBack) {
    linktest::StalledPeer peer;
    const uint32_t handle = Connect(peer, 1000);
    const size_t before = States().size();
    // A LinkOk whose frame counter is far ahead of the instrument's own: taken as a gap, it
    // makes every later frame of the instrument look like a repeat, which the TCP link
    // takes as the end of the connection; the new connection starts its counters afresh.
    const std::vector<uint8_t> stray = {0x00, 0x40, 0x01, 0x03, 0x3F, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(peer.WriteRaw(stray));
    const auto downAndBack = [&] {
        const std::vector<uint16_t> states = States();
        const auto down = std::find(states.begin() + static_cast<std::ptrdiff_t>(before), states.end(), 0);
        return down != states.end() && std::find(down, states.end(), linktest::InstrumentNode::kAddress) != states.end();
    };
    EXPECT_TRUE(testsupport::Eventually(8000, downAndBack)) << "the link stayed up on rejected frames";
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
}

}  // namespace
