// A caller that reads its own response hands the input back to the link's receive thread
// for everything but packets and pings: each case here arrives while a caller reads, and
// the receive thread has to do its part with it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/LinkTestSupport.h"
#include "support/StalledPeer.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"
#include "support/Eventually.h"
#include "support/RecordingTraceHandler.h"

using namespace OrvStack;

namespace {

TopStreamPtr AddToRouterTable() {
    auto p = std::make_shared<TopStream>(18);
    const uint8_t bytes[18] = {1, 1, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    p->Write(bytes, sizeof bytes);
    return p;
}

// A data packet the instrument takes and does not answer.
TopStreamPtr Unanswered() {
    auto p = std::make_shared<TopStream>(20);
    const uint8_t bytes[20] = {1, 0, 7, 0, 0, 0, 20, 0};
    p->Write(bytes, sizeof bytes);
    return p;
}

platform::SocketHandle ConnectTo(const std::string& port) {
    platform::socketStartup();
    platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    const auto number = static_cast<uint16_t>(std::stoi(port));
    if (platform::connectSocket(s, platform::SocketAddress::ipv4(0x7F000001u, number)) != 0) {
        platform::closeSocket(s);
        return platform::kInvalidSocket;
    }
    return s;
}

// A calling-side link on the in-process instrument, with a node above whose requests wait.
struct ReadingCaller {
    linktest::StalledPeer peer;
    testsupport::RecordingTraceHandler trace;
    linktest::WaitingNode upper;
    linktest::RecordingCallback owner;
    std::unique_ptr<TcpIpLink> link;
    std::thread caller;
    std::atomic<bool> answered{false};
    std::atomic<bool> stop{false};

    ReadingCaller() {
        link = std::make_unique<TcpIpLink>(&trace, ConnectTo(peer.Port()), upper.GetNetwork(), &owner,
                                           MonitoredLinkBase::kCallingSide);
        link->Activate();
    }
    ~ReadingCaller() {
        stop.store(true);
        if (caller.joinable()) caller.join();
        link.reset();
    }

    // Up, and a request that stays unanswered waiting on its own thread for up to waitMs,
    // reading the link itself: true once it has taken the input. A caller takes it after
    // the receive thread has handed an answer straight to its only waiter, if it comes
    // soon enough: a caller that missed it is answered by the instrument, and tries again.
    bool StartReading(uint32_t waitMs) {
        if (!owner.WaitReady(1, 3000) || !upper.WaitRegistered(2000)) return false;
        const uint32_t before = link->CallerReads();
        caller = std::thread([this, waitMs] {
            for (int tries = 0; tries < 100 && !stop.load(); ++tries) {
                const uint32_t reads = link->CallerReads();
                const bool got = upper.Request(Unanswered(), waitMs);
                if (link->CallerReads() != reads) {
                    answered.store(got);
                    return;
                }
            }
        });
        for (int tries = 0; tries < 100; ++tries) {
            if (testsupport::Eventually(50, [&] { return link->CallerReads() != before; })) return true;
            peer.SendPacket(AddToRouterTable());  // any packet answers a waiting request here
        }
        return false;
    }
};

}  // namespace

TEST(CallerHandBack, AControlMessageGoesBackToTheReceiveThread) {
    // A Goodbye takes the link down there, while the other end keeps its connection.
    ReadingCaller f;
    ASSERT_TRUE(f.StartReading(3000));
    f.peer.SayGoodbye();
    EXPECT_TRUE(f.owner.WaitFailed(1, 3000));
    f.caller.join();
    EXPECT_FALSE(f.answered.load());
}

TEST(CallerHandBack, AFrameThatFailsItsCheckGoesBackToTheReceiveThread) {
    ReadingCaller f;
    ASSERT_TRUE(f.StartReading(3000));
    const std::vector<uint8_t> badMarker = {0x4D, 0x54, 0x01, 0x03, 0x3F, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0x4D, 0, 0, 0};
    ASSERT_TRUE(f.peer.WriteRaw(badMarker));
    EXPECT_TRUE(f.owner.WaitFailed(1, 3000));
    EXPECT_TRUE(f.trace.Contains("OrvStack::MonitoredLink::ReceiveThread: Received invalid header. Closing connection."));
}

TEST(CallerHandBack, AFrameLongerThanTheReadBufferIsReadByTheReceiveThread) {
    ReadingCaller f;
    ASSERT_TRUE(f.StartReading(5000));
    constexpr uint16_t kSize = 40000;
    auto big = std::make_shared<TopStream>(kSize);
    std::vector<uint8_t> bytes(kSize, 0x5A);
    bytes[6] = kSize & 0xFF;
    bytes[7] = kSize >> 8;
    big->Write(bytes.data(), kSize);
    ASSERT_TRUE(f.peer.SendPacket(big));
    f.caller.join();
    EXPECT_TRUE(f.answered.load());
    EXPECT_TRUE(f.link->IsConnected());
}

TEST(CallerHandBack, TheEndOfTheStreamGoesBackToTheReceiveThread) {
    ReadingCaller f;
    ASSERT_TRUE(f.StartReading(3000));
    f.peer.HangUp();
    EXPECT_TRUE(f.owner.WaitFailed(1, 3000));
    EXPECT_EQ(platform::waitOne(f.link->GetReceiveThread(), 3000), platform::kWaitObject0);
}

TEST(CallerHandBack, SeveralWaitersAllGetTheirAnswers) {
    ReadingCaller f;
    ASSERT_TRUE(f.owner.WaitReady(1, 3000));
    ASSERT_TRUE(f.upper.WaitRegistered(2000));
    constexpr int kEach = 100;
    std::atomic<int> answered{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t)
        waiters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (f.upper.Request(AddToRouterTable(), 3000)) answered.fetch_add(1);
        });
    for (auto& w : waiters) w.join();
    EXPECT_EQ(answered.load(), 3 * kEach);
    EXPECT_TRUE(f.link->IsConnected());
}
