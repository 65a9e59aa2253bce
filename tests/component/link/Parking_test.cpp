// A link that has read nothing for a while gives its thread back (it parks: its socket
// waits in the process's reactor) and stays up; whatever comes next (a packet, a ping, the
// other end going away, our own disconnect) brings a thread back to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "link/IpClientImpl.h"
#include "link/TcpIpClientImpl.h"
#include "link/UdpIpClientImpl.h"
#include "runtime/Reactor.h"
#include "support/Eventually.h"
#include "support/LinkTestSupport.h"
#include "support/StalledPeer.h"

using namespace OrvStack;
using linktest::RecordingCallback;
using linktest::UpperNode;

namespace {

// Short against the waits of 3000 ms, so a test sees a link park soon; the 300 ms window of the
// last test is six times as long.
constexpr uint32_t kQuickParkMs = 50;
constexpr int kGoodbye = 2;

// The idle time is a static setting that outlives a test, so TearDown puts the default back for
// whatever runs next in this process. GoogleTest calls TearDown after a skip in SetUp too, which
// is harmless here.
class Parking : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runtime::ReadyWatch::Available()) GTEST_SKIP() << "no reactor on this platform";
        IpClientImpl::SetIdleParkMs(kQuickParkMs);
    }
    void TearDown() override { IpClientImpl::SetIdleParkMs(IpClientImpl::kIdleParkMs); }
};

// An ORV packet as the instrument's node would send it up: a router acknowledgement.
TopStreamPtr Acknowledgement() {
    // Bytes 6 and 7 hold the packet's length, low byte first: 18 + 0 * 256 = 18, the size of the
    // whole array.
    const uint8_t bytes[18] = {1, 1, 7, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0};
    auto packet = std::make_shared<TopStream>(18);
    packet->Write(bytes, sizeof bytes);
    return packet;
}

bool ParksWithin(IpClientImpl& impl, unsigned ms) {
    return testsupport::Eventually(ms, [&] { return impl.IsParked(); });
}

// The order of the members matters: impl is built from upper's network and holds a pointer to
// callback, so it comes last and is destroyed first. The destructor deactivates it while both
// still exist.
struct TcpClient {
    UpperNode upper;
    RecordingCallback callback;
    std::unique_ptr<TcpIpClientImpl> impl;
    explicit TcpClient(const linktest::StalledPeer& peer)
        : impl(std::make_unique<TcpIpClientImpl>(nullptr, "127.0.0.1", peer.Port(), upper.GetNetwork(), 9000)) {
        impl->SetLinkCallback(&callback);
    }
    ~TcpClient() { impl->Deactivate(); }
};

}  // namespace

TEST_F(Parking, AQuietStreamLinkParksAndEachInputBringsItsThreadBack) {
    linktest::StalledPeer peer;
    TcpClient c(peer);
    ASSERT_EQ(c.impl->Activate(), 1u);
    ASSERT_TRUE(c.callback.WaitReady(1, 5000));
    for (size_t round = 1; round <= 3; ++round) {
        // Waiting for the parked state in every round proves that the link parks again after each
        // packet, not just once.
        ASSERT_TRUE(ParksWithin(*c.impl, 3000)) << "round " << round;
        ASSERT_TRUE(peer.SendPacket(Acknowledgement()));
        // The count is a running total: round 3 needs three packets since the start.
        ASSERT_TRUE(c.upper.WaitPackets(round, 3000)) << "the packet to a parked link did not arrive, round " << round;
    }
    // The same link all along: never down, never dialled again.
    EXPECT_EQ(c.callback.Ready(), 1);
    EXPECT_TRUE(c.impl->IsLinkUp());
    EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(Parking, DisconnectingAParkedLinkSaysGoodbyeBeforeTheClose) {
    linktest::StalledPeer peer;
    TcpClient c(peer);
    ASSERT_EQ(c.impl->Activate(), 1u);
    ASSERT_TRUE(c.callback.WaitReady(1, 5000));
    ASSERT_TRUE(ParksWithin(*c.impl, 3000));
    // The destructor of TcpClient calls Deactivate again, so a second call has to be harmless.
    c.impl->Deactivate();
    EXPECT_FALSE(c.impl->IsActive());
    EXPECT_FALSE(c.impl->IsParked());
    EXPECT_TRUE(c.callback.WaitFailed(1, 1000)) << "the parked link was not taken down";
    // Having heard the Goodbye, the instrument closes by itself.
    std::vector<int> trail;
    // Finds whichever came first: a trail of Goodbye then end of stream yields the Goodbye, a bare
    // close yields kEndOfStream. It searches afresh on each call because the poll below replaces
    // trail.
    const auto ending = [&] {
        return std::find_if(trail.begin(), trail.end(), [](int code) {
            return code == kGoodbye || code == linktest::StallableLink::kEndOfStream;
        });
    };
    // Must be an ASSERT: if it fails, ending() is trail.end(), which the check below must not
    // dereference.
    ASSERT_TRUE(testsupport::Eventually(3000, [&] {
        trail = peer.ControlTrail();
        return ending() != trail.end();
    })) << "the instrument saw neither a Goodbye nor a close";
    EXPECT_EQ(*ending(), kGoodbye) << "the stream ended before a Goodbye came";
}

TEST_F(Parking, APeerThatHangsUpOnAParkedLinkIsDialledAgain) {
    linktest::StalledPeer peer;
    TcpClient c(peer);
    ASSERT_EQ(c.impl->Activate(), 1u);
    ASSERT_TRUE(c.callback.WaitReady(1, 5000));
    ASSERT_TRUE(ParksWithin(*c.impl, 3000));
    peer.HangUp();
    EXPECT_TRUE(c.callback.WaitFailed(1, 3000)) << "the end of a parked link's stream went unnoticed";
    // The first link accounts for one ready report, so a second can only come from a new link.
    ASSERT_TRUE(c.callback.WaitReady(2, 5000)) << "no new link after the hang-up";
    EXPECT_TRUE(ParksWithin(*c.impl, 3000)) << "the new link does not park";
}

TEST_F(Parking, AQuietDatagramLinkParksAndComesBackForTheAnswer) {
    linktest::SimProcess sim;
    UpperNode upper;
    RecordingCallback callback;
    auto impl = std::make_unique<UdpIpClientImpl>(nullptr, "127.0.0.1", sim.UdpPort(), upper.GetNetwork());
    impl->SetLinkCallback(&callback);
    ASSERT_EQ(impl->Activate(), 1u);
    ASSERT_TRUE(callback.WaitReady(1, 5000));
    // The link has to have registered with the node above before a packet is sent down to it.
    ASSERT_TRUE(upper.WaitRegistered(1, 3000));
    for (size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(ParksWithin(*impl, 3000)) << "round " << round;
        // Here the wake-up starts from our side: the request goes out while the link is parked,
        // and its answer must still be read.
        upper.SendAddToRouterTable();
        ASSERT_TRUE(upper.WaitPackets(round, 3000)) << "no answer through a parked datagram link, round " << round;
    }
    EXPECT_EQ(callback.Ready(), 1);
    impl->Deactivate();
    EXPECT_FALSE(impl->IsParked());
}

TEST_F(Parking, NoParkingWhenSwitchedOff) {
    // Replaces the 50 ms from SetUp before the client exists; zero means never park.
    IpClientImpl::SetIdleParkMs(0);
    linktest::StalledPeer peer;
    TcpClient c(peer);
    ASSERT_EQ(c.impl->Activate(), 1u);
    ASSERT_TRUE(c.callback.WaitReady(1, 5000));
    EXPECT_FALSE(ParksWithin(*c.impl, 300));
}
