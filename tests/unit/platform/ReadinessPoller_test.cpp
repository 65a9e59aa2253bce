// The readiness poller on real loopback sockets: one report per arming, nothing taken from
// the socket by watching it, ends and errors reported, disarmed sockets silent.
#include "platform/ReadinessPoller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Socket.h"
#include "support/LoopbackPair.h"
#ifdef _WIN32
#include "platform/win32/SocketInternal.h"
#endif

using namespace platform;
using testsupport::connectTcpPair;
using testsupport::Owned;
using testsupport::TcpPair;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kReportMs = 10000;  // a report that does not come within this never will
constexpr uint32_t kQuietMs = 50;      // long enough for a wrong report to show

Owned boundUdpSocket() {
    Owned s(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    if (s.s != kInvalidSocket && bindSocket(s.s, SocketAddress::ipv4(kLoopback, 0)) != 0) s.reset();
    return Owned(std::exchange(s.s, kInvalidSocket));
}

// Reads exactly length bytes, or fewer when the stream ends or fails, or they do not come.
std::string readExactly(SocketHandle s, size_t length) {
    std::string got;
    char buffer[4096];
    while (got.size() < length) {
        const int n =
            recvSocketWithin(s, buffer, static_cast<int>(std::min(sizeof buffer, length - got.size())), kReportMs);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool sendAll(SocketHandle s, const std::string& text) {
    return sendSocket(s, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// Every key reported until want keys came or kReportMs passed; then whatever else comes
// within kQuietMs, so that a second report of one of them shows.
std::multiset<uint64_t> collect(ReadinessPoller& poller, size_t want, int capacity = 16) {
    std::multiset<uint64_t> keys;
    std::vector<uint64_t> batch(static_cast<size_t>(capacity));
    while (keys.size() < want) {
        const int n = poller.Wait(batch.data(), capacity, kReportMs);
        if (n <= 0) return keys;
        EXPECT_LE(n, capacity);
        keys.insert(batch.begin(), batch.begin() + n);
    }
    for (;;) {
        const int n = poller.Wait(batch.data(), capacity, kQuietMs);
        if (n <= 0) return keys;
        keys.insert(batch.begin(), batch.begin() + n);
    }
}

int quietWait(ReadinessPoller& poller) {
    uint64_t keys[8];
    return poller.Wait(keys, 8, kQuietMs);
}

class ReadinessPollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketStartup(), 0);
        poller = std::make_unique<ReadinessPoller>();
        ASSERT_TRUE(poller->Valid());
    }
    void TearDown() override {
        poller.reset();
        socketCleanup();
    }
    std::unique_ptr<ReadinessPoller> poller;
};

}  // namespace

TEST_F(ReadinessPollerTest, BytesReportOnceAndWatchingTakesNoneOfThem) {
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    // A key as wide as a reactor's (a generation above the connection), kept whole.
    constexpr uint64_t kWideKey = (uint64_t{0xA5} << 56) | (uint64_t{3} << 32) | 7;
    ASSERT_TRUE(poller->Arm(pair->watched.s, kWideKey));
    EXPECT_EQ(quietWait(*poller), 0) << "an idle socket reported";

    const std::string first = "hello, instrument";
    ASSERT_TRUE(sendAll(pair->peer.s, first));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{kWideKey}));
    EXPECT_EQ(readExactly(pair->watched.s, first.size()), first);

    // Not armed again: more bytes are not reported, and they wait whole for the reader.
    ASSERT_TRUE(sendAll(pair->peer.s, "more"));
    EXPECT_EQ(quietWait(*poller), 0);
    // Armed with bytes already there: reported at once.
    ASSERT_TRUE(poller->Arm(pair->watched.s, 8));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{8}));
    EXPECT_EQ(readExactly(pair->watched.s, 4), "more");

    // Armed again while armed: the new key replaces the old one.
    ASSERT_TRUE(poller->Arm(pair->watched.s, 9));
    ASSERT_TRUE(poller->Arm(pair->watched.s, 10));
    ASSERT_TRUE(sendAll(pair->peer.s, "x"));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{10}));
}

TEST_F(ReadinessPollerTest, EndsAndErrorsReportAndTheReaderThenSeesThem) {
    struct Case {
        const char* name;
        std::function<void(TcpPair&)> end;
    };
    const Case cases[] = {
        {"the peer closes", [](TcpPair& p) { p.peer.reset(); }},
        {"the peer resets",  // closed with bytes it never read, so it resets
         [](TcpPair& p) {
             ASSERT_TRUE(sendAll(p.watched.s, "unread"));
             ASSERT_EQ(waitReadable(p.peer.s, kReportMs), 1);
             p.peer.reset();
         }},
        {"we shut down receiving", [](TcpPair& p) { shutdownSocket(p.watched.s, ShutdownHow::Receive); }},
        {"we shut down both ways", [](TcpPair& p) { shutdownSocket(p.watched.s, ShutdownHow::Both); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connectTcpPair();
        ASSERT_NE(pair, nullptr);
        ASSERT_TRUE(poller->Arm(pair->watched.s, 21));
        c.end(*pair);
        EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{21}));
        char buffer[16];
        EXPECT_LE(recvSocket(pair->watched.s, buffer, sizeof buffer), 0);
        // An ended socket armed again reports again.
        ASSERT_TRUE(poller->Arm(pair->watched.s, 22));
        EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{22}));
    }
}

TEST_F(ReadinessPollerTest, ADisarmedSocketNeverReports) {
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    // Bytes after the disarm.
    ASSERT_TRUE(poller->Arm(pair->watched.s, 31));
    poller->Disarm(pair->watched.s);
    ASSERT_TRUE(sendAll(pair->peer.s, "after"));
    EXPECT_EQ(quietWait(*poller), 0);
    EXPECT_EQ(readExactly(pair->watched.s, 5), "after");

    // Bytes before it, the report perhaps already on its way.
    ASSERT_TRUE(poller->Arm(pair->watched.s, 32));
    ASSERT_TRUE(sendAll(pair->peer.s, "before"));
    ASSERT_EQ(waitReadable(pair->watched.s, kReportMs), 1);
    poller->Disarm(pair->watched.s);
    EXPECT_EQ(quietWait(*poller), 0);
    EXPECT_EQ(readExactly(pair->watched.s, 6), "before");

    // Disarming twice, or a socket never armed, is nothing; arming afterwards works.
    poller->Disarm(pair->watched.s);
    auto other = connectTcpPair();
    ASSERT_NE(other, nullptr);
    poller->Disarm(other->watched.s);
    ASSERT_TRUE(poller->Arm(pair->watched.s, 33));
    ASSERT_TRUE(sendAll(pair->peer.s, "again"));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{33}));
}

// An idle link's thread arms its socket and ends: the arming must outlive it (on Windows
// a thread's pending receives are cancelled when it ends, unless the socket belongs to a
// completion port), neither reporting early nor going silent.
TEST_F(ReadinessPollerTest, AnArmingOutlivesTheThreadThatMadeIt) {
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    bool armed = false;
    std::thread([&] { armed = poller->Arm(pair->watched.s, 45); }).join();
    ASSERT_TRUE(armed);
    EXPECT_EQ(quietWait(*poller), 0) << "the arming ended with its thread";
    ASSERT_TRUE(sendAll(pair->peer.s, "later"));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{45}));
    EXPECT_EQ(readExactly(pair->watched.s, 5), "later");
}

// The reactor's way: one thread waits while others arm and disarm. Bytes wait on the
// socket all along, so every arming completes at once and races its disarm.
TEST_F(ReadinessPollerTest, ArmingAndDisarmingWhileAnotherThreadWaitsReportsEachKeyAtMostOnce) {
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(sendAll(pair->peer.s, "pending"));
    ASSERT_EQ(waitReadable(pair->watched.s, kReportMs), 1);
    constexpr uint64_t kLast = 1000;
    std::multiset<uint64_t> reported;
    std::thread waiter([&] {
        uint64_t keys[8];
        while (reported.count(kLast) == 0) {
            const int n = poller->Wait(keys, 8, kReportMs);
            if (n <= 0) return;
            reported.insert(keys, keys + n);
        }
    });
    bool armed = true;
    for (uint64_t key = 1; key < kLast && armed; ++key) {
        armed = poller->Arm(pair->watched.s, key);
        if (key % 3 != 0) poller->Disarm(pair->watched.s);
    }
    EXPECT_TRUE(armed && poller->Arm(pair->watched.s, kLast));
    waiter.join();  // (if an arming failed: after its Wait's bound)
    ASSERT_EQ(reported.count(kLast), 1u);
    for (uint64_t key : reported) EXPECT_EQ(reported.count(key), 1u) << key;
    EXPECT_EQ(readExactly(pair->watched.s, 7), "pending");
}

TEST_F(ReadinessPollerTest, ManySocketsReportByTheirKeysInBatchesOfTheCapacity) {
    constexpr int kSockets = 12;
    std::vector<std::unique_ptr<TcpPair>> pairs;
    for (int i = 0; i < kSockets; ++i) {
        pairs.push_back(connectTcpPair());
        ASSERT_NE(pairs.back(), nullptr);
        ASSERT_TRUE(poller->Arm(pairs.back()->watched.s, 100 + i));
    }
    std::multiset<uint64_t> even, odd;
    for (int i = 0; i < kSockets; i += 2) {
        ASSERT_TRUE(sendAll(pairs[i]->peer.s, "e"));
        even.insert(100 + i);
    }
    EXPECT_EQ(collect(*poller, even.size(), 4), even);
    for (int i = 1; i < kSockets; i += 2) {
        ASSERT_TRUE(sendAll(pairs[i]->peer.s, "o"));
        odd.insert(100 + i);
    }
    EXPECT_EQ(collect(*poller, odd.size(), 1), odd);
}

TEST_F(ReadinessPollerTest, WakeEndsAWaitInProgressOrTheNextOne) {
    int result = -2;
    std::thread waiter([&] {
        uint64_t keys[4];
        result = poller->Wait(keys, 4, ReadinessPoller::kInfinite);
    });
    poller->Wake();
    waiter.join();
    EXPECT_EQ(result, 0);

    // A wake before the wait, several of them, with a socket armed and idle.
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(poller->Arm(pair->watched.s, 41));
    poller->Wake();
    poller->Wake();
    uint64_t keys[4];
    EXPECT_EQ(poller->Wait(keys, 4, ReadinessPoller::kInfinite), 0);
    ASSERT_TRUE(sendAll(pair->peer.s, "w"));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{41}));
}

TEST_F(ReadinessPollerTest, AWaitingDatagramReportsAndStaysWholeForTheReader) {
    Owned watched = boundUdpSocket();
    Owned peer = boundUdpSocket();
    ASSERT_NE(watched.s, kInvalidSocket);
    ASSERT_NE(peer.s, kInvalidSocket);
    const SocketAddress to = SocketAddress::ipv4(kLoopback, localPort(watched.s));
    auto sendDatagram = [&](const std::string& text) {
        ASSERT_EQ(sendToSocket(peer.s, text.data(), static_cast<int>(text.size()), to), static_cast<int>(text.size()));
    };
    // Called after its report: the datagram is there, unless watching took it.
    auto receiveDatagram = [&] {
        char buffer[256];
        const int n = recvFromSocketNow(watched.s, buffer, sizeof buffer, nullptr);
        return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
    };

    // Arrives while armed.
    ASSERT_TRUE(poller->Arm(watched.s, 51));
    EXPECT_EQ(quietWait(*poller), 0);
    sendDatagram("first datagram");
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{51}));
    EXPECT_EQ(receiveDatagram(), "first datagram");

    // Two already waiting when armed: both stay, in order; the second one still reports.
    sendDatagram("second");
    sendDatagram("third one");
    ASSERT_EQ(waitReadable(watched.s, kReportMs), 1);
    ASSERT_TRUE(poller->Arm(watched.s, 52));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{52}));
    EXPECT_EQ(receiveDatagram(), "second");
    ASSERT_TRUE(poller->Arm(watched.s, 53));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{53}));
    EXPECT_EQ(receiveDatagram(), "third one");

    // Nothing left: armed, it stays quiet.
    ASSERT_TRUE(poller->Arm(watched.s, 54));
    EXPECT_EQ(quietWait(*poller), 0);

    // Our own shutdown (how a link's read is ended) reports, and so does arming it after.
    shutdownSocket(watched.s, ShutdownHow::Both);
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{54}));
    ASSERT_TRUE(poller->Arm(watched.s, 55));
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{55}));
}

TEST_F(ReadinessPollerTest, SendsOnAnArmedSocketAddNothingToTheWait) {
#ifdef _WIN32
    const uint64_t foreignBefore = win32::foreignCompletionCount();
#endif
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    Owned udp = boundUdpSocket();
    Owned udpPeer = boundUdpSocket();
    ASSERT_NE(udp.s, kInvalidSocket);
    ASSERT_NE(udpPeer.s, kInvalidSocket);
    const SocketAddress udpTo = SocketAddress::ipv4(kLoopback, localPort(udpPeer.s));
    const SocketAddress udpBack = SocketAddress::ipv4(kLoopback, localPort(udp.s));

    // Both sockets belong to the poller now (on Windows: to its port, for good).
    ASSERT_TRUE(poller->Arm(pair->watched.s, 61));
    ASSERT_TRUE(poller->Arm(udp.s, 62));
    ASSERT_TRUE(sendAll(pair->peer.s, "go"));
    ASSERT_EQ(sendToSocket(udpPeer.s, "go", 2, udpBack), 2);
    EXPECT_EQ(collect(*poller, 2), (std::multiset<uint64_t>{61, 62}));
    EXPECT_EQ(readExactly(pair->watched.s, 2), "go");
    char datagram[16];
    EXPECT_EQ(recvFromSocketNow(udp.s, datagram, sizeof datagram, nullptr), 2);

    // The link's own traffic on them: bounded and immediate sends, plain sends and reads.
    constexpr int kFrames = 300;
    const char header[4] = {'h', 'd', 'r', ':'};
    const std::string body(60, 'b');
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(sendSocketGatherWithin(pair->watched.s, header, 4, body.data(), static_cast<int>(body.size()), 5000),
                  64);
        const int now =
            sendSocketGatherNow(pair->watched.s, header, 4, body.data(), static_cast<int>(body.size()), 5000);
        ASSERT_TRUE(now == 64 || (now == 0 && lastSocketError() == kWsaEWouldBlock)) << now;
        ASSERT_EQ(sendToSocketWithin(udp.s, body.data(), 32, udpTo, 5000), 32);
        ASSERT_TRUE(sendAll(pair->watched.s, "plain"));
        // Drained as it goes, so that no send waits for the peer.
        char sink[2048];
        while (recvSocketNow(pair->peer.s, sink, sizeof sink) > 0) {}
        while (recvFromSocketNow(udpPeer.s, sink, sizeof sink, nullptr) > 0) {}
    }
    ASSERT_TRUE(sendAll(pair->peer.s, "reply"));
    EXPECT_EQ(readExactly(pair->watched.s, 5), "reply");
    EXPECT_EQ(quietWait(*poller), 0);
#ifdef _WIN32
    EXPECT_EQ(win32::foreignCompletionCount(), foreignBefore) << "sends queued their completions in the port";
#endif

    // And the poller still watches them.
    ASSERT_TRUE(poller->Arm(pair->watched.s, 63));
    ASSERT_TRUE(poller->Arm(udp.s, 64));
    ASSERT_TRUE(sendAll(pair->peer.s, "again"));
    ASSERT_EQ(sendToSocket(udpPeer.s, "again", 5, udpBack), 5);
    EXPECT_EQ(collect(*poller, 2), (std::multiset<uint64_t>{63, 64}));
}

TEST_F(ReadinessPollerTest, WhatCannotBeWatchedIsRefused) {
    setLastSocketError(0);
    EXPECT_FALSE(poller->Arm(kInvalidSocket, 71));
    EXPECT_NE(lastSocketError(), 0);
    poller->Disarm(kInvalidSocket);
    EXPECT_EQ(quietWait(*poller), 0);
    uint64_t key;
    EXPECT_EQ(poller->Wait(&key, 0, 0), -1);
}

#ifdef _WIN32
// Closing an armed socket ends its receive as aborted: that is a report (the link reading
// it would see the end), and the poller lets go of the receive then.
TEST_F(ReadinessPollerTest, ClosingAnArmedSocketReportsIt) {
    auto pair = connectTcpPair();
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(poller->Arm(pair->watched.s, 81));
    pair->watched.reset();
    EXPECT_EQ(collect(*poller, 1), (std::multiset<uint64_t>{81}));
}
#endif
