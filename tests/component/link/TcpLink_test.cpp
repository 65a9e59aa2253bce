#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/LinkTestSupport.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"
#include "platform/Waitable.h"

using namespace OrvStack;
using linktest::RecordingCallback;
using linktest::SimProcess;
using linktest::UpperNode;

namespace {

// A calling-side link that counts the pings it sends and receives.
class CountingLink : public TcpIpLink {
public:
    CountingLink(platform::SocketHandle s, NetworkQueuePtr network, LinkCallback* owner)
        : TcpIpLink(nullptr, s, std::move(network), owner, kCallingSide) {}
    ~CountingLink() override { Stop(); }
    std::atomic<int> pingsSent{0}, pingsReceived{0};
    // Calls that put bytes on the wire, whichever path they took.
    std::atomic<int> writes{0};

    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override {
        return Counted(TcpIpLink::SendData(bytes, length, frameStart));
    }
    bool SendFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) override {
        return Counted(TcpIpLink::SendFrame(header, payload, size) ? 1 : -1) > 0;
    }
    int32_t SendFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size) override {
        return Counted(TcpIpLink::SendFrameNow(header, payload, size));
    }
    // Keeps the wire busy, as a long write would, until ReleaseWire.
    void HoldWire() { m_send_lock.enter(); }
    void ReleaseWire() { m_send_lock.leave(); }

protected:
    void OnFrame(bool sent, uint8_t kindByte, uint8_t, const TopStream& data) override {
        if ((kindByte & 0x0F) == 1 && data.GetUsedSize() > 0 && data.GetBuffer()[0] == OrvProtocol::MonitorCode::LinkOk)
            (sent ? pingsSent : pingsReceived)++;
    }

private:
    int32_t Counted(int32_t taken) {
        if (taken > 0) writes.fetch_add(1);
        return taken;
    }
};

// A request the simulator answers; i tells one from the next.
TopStreamPtr Request(int i, uint16_t size = 22) {
    std::vector<uint8_t> request(size, 0);
    const uint8_t head[22] = {1, 0, 5, 0, 16, 0, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8),
                              0, 0, 0, 0, 0, 0, 3, 1, static_cast<uint8_t>(i), 5, 0, 4, 0, 0};
    std::copy(head, head + sizeof head, request.begin());
    auto p = std::make_shared<TopStream>(size);
    p->Write(request.data(), size);
    return p;
}

platform::SocketHandle Connect(const SimProcess& sim) {
    platform::socketStartup();
    platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    if (platform::connectSocket(s, platform::SocketAddress::ipv4(0x7F000001u, sim.PortNumber())) != 0) {
        platform::closeSocket(s);
        return platform::kInvalidSocket;
    }
    return s;
}

bool WaitThreadEnd(MonitoredLink& link, uint32_t ms) {
    return platform::waitOne(link.GetReceiveThread(), ms) == platform::kWaitObject0;
}

}  // namespace

TEST(TcpIpLink, InvalidSocketIsRefused) {
    UpperNode upper;
    try {
        TcpIpLink link(nullptr, platform::kInvalidSocket, upper.GetNetwork(), nullptr, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TcpIpLink::TcpIpLink() link_socket is invalid.");
    }
}

TEST(TcpIpLink, HandshakeNegotiatesAndLearnsTheIdentity) {
    // The simulator offers local 900, remote 40000, lost 5000 and version 2; this end
    // 30000/30000/2000 and version 3.
    SimProcess sim({"--timeouts", "900,40000,5000", "--max-version", "2", "--name", "SIM-N", "--session", "4242",
                    "--info-text", "srv", "--info-value", "3"});
    UpperNode upper;
    RecordingCallback owner;
    CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
    link.SetTimeouts(30000, 30000, 2000);
    ASSERT_EQ(link.Activate(), 1u);
    EXPECT_EQ(link.Activate(), 0u);  // already active
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    EXPECT_TRUE(link.IsConnected());

    const OrvProtocol::MonitorTimeout t = link.GetNegotiated();
    EXPECT_EQ(t.local, 900u);
    EXPECT_EQ(t.remote, 30000u);
    EXPECT_EQ(t.lost, 5000u);
    EXPECT_EQ(link.GetVersion(), 2);
    std::string name, text;
    uint32_t session = 0;
    uint16_t value = 0;
    link.GetPeerIdentity(name, session);
    link.GetServerInfo(text, value);
    EXPECT_EQ(name, "SIM-N");
    EXPECT_EQ(session, 4242u);
    EXPECT_EQ(text, "srv");
    EXPECT_EQ(value, 3);
}

TEST(TcpIpLink, IdleLinkPingsEveryLocalInterval) {
    SimProcess sim({"--timeouts", "100,100,100"});
    UpperNode upper;
    RecordingCallback owner;
    CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
    link.SetTimeouts(100, 2000, 1000);
    link.Activate();
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // About ten each way; the bounds leave room for a slow machine.
    EXPECT_GE(link.pingsSent.load(), 5);
    EXPECT_LE(link.pingsSent.load(), 12);
    EXPECT_GE(link.pingsReceived.load(), 5);
    EXPECT_TRUE(link.IsConnected());
}

TEST(TcpIpLink, SilentPeerIsLostWithResultThree) {
    SimProcess sim({"--no-pings", "--timeouts", "100,200,100"});
    UpperNode upper;
    RecordingCallback owner;
    CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
    link.SetTimeouts(100, 200, 100);
    link.Activate();
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    ASSERT_TRUE(owner.WaitFailed(1, 3000));
    EXPECT_TRUE(WaitThreadEnd(link, 3000));
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultPingLost));
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.pingsReceived.load(), 0);
}

TEST(TcpIpLink, IdentityMismatchEndsTheLink) {
    struct Case {
        const char* name;
        uint32_t session;
        uint32_t result;
    } cases[] = {
        {"SIM-X", 7, MonitoredLink::kResultNone},
        {"OTHER", 7, MonitoredLink::kResultWrongInstrument},
        {"SIM-X", 8, MonitoredLink::kResultSessionMismatch},
    };
    SimProcess sim({"--name", "SIM-X", "--session", "7"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(c.session));
        UpperNode upper;
        RecordingCallback owner;
        CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
        link.SetExpectedPeer(c.name, c.session);
        link.Activate();
        if (c.result == MonitoredLink::kResultNone) {
            EXPECT_TRUE(owner.WaitReady(1, 3000));
        } else {
            EXPECT_TRUE(WaitThreadEnd(link, 3000));
            EXPECT_EQ(link.GetResult(), c.result);
            EXPECT_EQ(owner.Ready(), 0);
        }
    }
}

TEST(TcpIpLink, GoodbyeFromThePeerTakesTheLinkDown) {
    SimProcess sim;
    UpperNode upper;
    RecordingCallback owner;
    CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
    link.Activate();
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    ASSERT_TRUE(upper.WaitRegistered(1, 2000));
    EXPECT_EQ(sim.Command("close all"), "ok");
    EXPECT_TRUE(owner.WaitFailed(1, 3000));
    EXPECT_TRUE(upper.WaitDeregistered(1, 2000));
    EXPECT_TRUE(WaitThreadEnd(link, 3000));
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultNone));
}

TEST(TcpIpLink, CountedFramesStayInOrderWhilePingsInterleave) {
    // Pings every millisecond from the ping thread while the queue thread sends requests:
    // the strict answering side closes the link on any counter that goes backwards.
    SimProcess sim({"--timeouts", "1,2000,1000"});
    UpperNode upper;
    RecordingCallback owner;
    CountingLink link(Connect(sim), upper.GetNetwork(), &owner);
    link.SetTimeouts(1, 2000, 1000);
    link.Activate();
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    ASSERT_TRUE(upper.WaitRegistered(1, 2000));
    ASSERT_EQ(link.GetVersion(), 3);
    constexpr int kRequests = 500;
    for (int i = 0; i < kRequests; ++i) {
        upper.SendDown(Request(i));
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(upper.WaitPackets(kRequests, 10000));
    EXPECT_TRUE(link.IsConnected());
    EXPECT_GT(link.pingsSent.load(), 0);
}

// A link on the simulator that never pings (a ping would write what was kept back), with
// the node above of the test's choice.
template <class Node>
struct QuietSimLink {
    SimProcess sim{{"--timeouts", "0,20000,20000"}};
    Node upper;
    RecordingCallback owner;
    CountingLink link{Connect(sim), upper.GetNetwork(), &owner};

    // Up, and the node above registered.
    bool Up() {
        link.SetTimeouts(0, 20000, 20000);
        link.Activate();
        return owner.WaitReady(1, 3000) && Registered(upper);
    }
    static bool Registered(UpperNode& node) { return node.WaitRegistered(1, 2000); }
    static bool Registered(linktest::WaitingNode& node) { return node.WaitRegistered(2000); }
};

// Requests 0 .. count-1 of the given size, sent down from four threads at once.
void SendFromThreads(UpperNode& upper, int count, uint16_t size) {
    std::vector<std::thread> senders;
    std::atomic<int> next{0};
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = next++; i < count; i = next++) upper.SendDown(Request(i, size));
        });
    for (auto& s : senders) s.join();
}

TEST(TcpIpLink, QueuedFramesWrittenTogetherKeepTheirCountersAndAllArrive) {
    // Packages sent faster than one at a time pile up in the link's queue, whose thread
    // writes a run of them in one go (cut every few frames of this size): the strict
    // answering side answers each, and closes the link on a counter out of order. No
    // pings: the end of the run must write what was kept back.
    QuietSimLink<UpperNode> f;
    ASSERT_TRUE(f.Up());
    constexpr int kRequests = 2000;
    SendFromThreads(f.upper, kRequests, 1000);
    EXPECT_TRUE(f.upper.WaitPackets(kRequests, 10000));
    EXPECT_TRUE(f.link.IsConnected());
    EXPECT_EQ(f.link.pingsSent.load(), 0);
}

TEST(TcpIpLink, AQueuedRunLeavesInFewerWritesThanFrames) {
    // While the wire is busy, packages from several threads queue up behind it; once it is
    // free, the queue thread writes their frames together, in counter order.
    QuietSimLink<UpperNode> f;
    ASSERT_TRUE(f.Up());
    // Fewer than the queue holds before it makes its producers wait for room.
    constexpr int kRequests = 100;
    f.link.HoldWire();
    const int writesBefore = f.link.writes.load();
    SendFromThreads(f.upper, kRequests, 300);
    f.link.ReleaseWire();
    EXPECT_TRUE(f.upper.WaitPackets(kRequests, 10000));
    EXPECT_TRUE(f.link.IsConnected());
    EXPECT_LT(f.link.writes.load() - writesBefore, kRequests);
    EXPECT_GT(f.link.GatheredWrites(), 0u);
}

TEST(TcpIpLink, AWaitingCallerReadsItsOwnResponse) {
    // Once the receive thread has handed a response straight to its only waiter, it offers
    // the input, and the next request that waits reads the link itself.
    QuietSimLink<linktest::WaitingNode> f;
    ASSERT_TRUE(f.Up());
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(f.upper.Request(Request(i), 3000)) << i;
    EXPECT_GT(f.link.CallerReads(), 0u);
    EXPECT_TRUE(f.link.IsConnected());
}
