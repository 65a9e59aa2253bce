// The stream link against peers that stop reading or hang up at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/LinkTestSupport.h"
#include "support/StalledPeer.h"
#include "link/TcpIpClientImpl.h"
#include "link/TcpIpLink.h"
#include "support/RecordingTraceHandler.h"

using namespace OrvStack;
using linktest::RecordingCallback;
using linktest::UpperNode;

namespace {

using Clock = std::chrono::steady_clock;

// Connects to 127.0.0.1. EXPECT_EQ records a failed connect but does not leave the helper, so the
// handle is returned either way and the link takes it over.
platform::SocketHandle ConnectTo(const std::string& port) {
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    EXPECT_EQ(
        platform::connectSocket(s, platform::SocketAddress::ipv4(0x7F000001, static_cast<uint16_t>(std::stoi(port)))),
        0);
    return s;
}

// Bytes 6 and 7 hold the size, low byte first: 60000 is 0xEA60, so they become 0x60 and 0xEA. A
// size below 14 would let the header copy run past the vector.
TopStreamPtr BigPacket(uint16_t size) {
    auto p = std::make_shared<TopStream>(size);
    std::vector<uint8_t> bytes(size, 0x55);
    const uint8_t header[14] = {1, 0, 5, 0, 16, 0, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    std::copy(header, header + 14, bytes.begin());
    p->Write(bytes.data(), size);
    return p;
}

}  // namespace

TEST(StalledPeer, AWriteThatCannotProgressTakesTheLinkDown) {
    // The peer keeps pinging, so the silence limit never passes; the write bound does.
    linktest::StalledPeer peer;
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    RecordingCallback owner;
    // Declared after peer, upper and owner, so it is destroyed before them and its threads never
    // meet a dead callback or queue.
    TcpIpLink link(&trace, ConnectTo(peer.Port()), upper.GetNetwork(), &owner, MonitoredLink::kCallingSide);
    link.SetTimeouts(200, 700, 300);  // silence limit, and so write bound, 1000 ms
    link.Activate();
    ASSERT_TRUE(owner.WaitReady(1, 3000));
    ASSERT_TRUE(upper.WaitRegistered(1, 2000));
    ASSERT_TRUE(peer.WaitAccepted(1, 1000));
    // Stalling any earlier would hold up the handshake, and the link would never become ready.
    peer.Stall();
    const auto start = Clock::now();
    // 60 packets of 60000 bytes make 3.6 million bytes, meant to be more than the socket buffers
    // absorb, so that a write gets stuck.
    for (int i = 0; i < 60; ++i) upper.SendDown(BigPacket(60000));
    ASSERT_TRUE(owner.WaitFailed(1, 6000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultPingLost));
    EXPECT_TRUE(trace.Contains("SendData stalled: the other end took nothing for 1000 ms"));
}

TEST(StalledPeer, RedialPauseDoublesAndResetsAfterALinkThatLasted) {
    struct Case {
        uint32_t previous, lived, want;
    };
    // A first failure gives the first pause, 100 doubles to 200, and 1600 lands on the maximum
    // instead of going past it. A life of 1999 ms does not yet count as lasting; exactly
    // kStableLinkMs does and brings the pause back to 0.
    const Case cases[] = {
        {0, 0, TcpIpClientImpl::kRedialFirstMs},
        {100, 5, 200},
        {1600, 0, TcpIpClientImpl::kRedialMaxMs},
        {TcpIpClientImpl::kRedialMaxMs, 1999, TcpIpClientImpl::kRedialMaxMs},
        {TcpIpClientImpl::kRedialMaxMs, TcpIpClientImpl::kStableLinkMs, 0},
        {0, 60000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TcpIpClientImpl::NextRedialPause(c.previous, c.lived), c.want) << c.previous << " " << c.lived;
}

TEST(StalledPeer, APeerThatHangsUpAtOnceIsRedialledWithPauses) {
    linktest::HangUpPeer peer;
    UpperNode upper;
    auto impl = std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", peer.Port(), upper.GetNetwork(), 9000);
    const auto start = Clock::now();
    impl->Activate();
    // Pauses of 100, 200 and 400 ms lie between the first and the fourth dial; without
    // them the four would come within milliseconds.
    ASSERT_TRUE(peer.WaitAccepted(4, 5000));
    // The three pauses add up to 700 ms; the bound leaves 100 ms for timer tolerance.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    const auto stopping = Clock::now();
    impl->Deactivate();  // also during a pause, at once
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(1000));
    // The next pause would be 800 ms, so more than 6 connections would mean dials made without
    // waiting.
    EXPECT_LE(peer.Accepted(), 6);
}
