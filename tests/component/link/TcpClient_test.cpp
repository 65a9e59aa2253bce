#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <set>
#include <thread>

#include "support/LinkTestSupport.h"
#include "link/TcpIpClientImpl.h"
#include "platform/Socket.h"
#include "support/ResourceCount.h"
#include "support/Eventually.h"
#include "support/LocalNames.h"
#include "support/RecordingTraceHandler.h"

using namespace OrvStack;
using linktest::RecordingCallback;
using linktest::SimProcess;
using linktest::UpperNode;
using Clock = std::chrono::steady_clock;

namespace {

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Client {
    UpperNode upper;
    RecordingCallback callback;
    std::shared_ptr<TcpIpClientImpl> impl;
    Client(const SimProcess& sim, uint32_t linkTimeMs = 9000)
        : impl(std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", sim.Port(), upper.GetNetwork(), linkTimeMs)) {
        impl->SetLinkCallback(&callback);
    }
    ~Client() { impl->Deactivate(); }
};

}  // namespace

TEST(TcpIpClientImpl, LinkTimeSplit) {
    struct Case {
        uint32_t linkTime, timeout, lost;
    } cases[] = {
        {0, 0, 0},          {1, 0, 0},
        {3, 1, 1},          {3000, 1500, 1500},
        {3999, 1999, 1999}, {4000, 2000, 2000},
        {9000, 7000, 2000}, {65535, 63535, 2000},
        {65536, 0, 1},      {0x000A1388, 5000, 10},
    };
    for (const Case& c : cases) {
        uint32_t timeout = 99, lost = 99;
        TcpIpClientImpl::SplitLinkTime(c.linkTime, timeout, lost);
        EXPECT_EQ(timeout, c.timeout) << c.linkTime;
        EXPECT_EQ(lost, c.lost) << c.linkTime;
    }
}

TEST(TcpIpClientImpl, ResolutionFailureThrowsItsText) {
    UpperNode upper;
    try {
        TcpIpClientImpl impl(nullptr, testsupport::UnresolvableHost().c_str(), "5555", upper.GetNetwork(), 9000);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TcpIpClient::TcpIpClient() getaddrinfo() failed.");
    }
}

TEST(TcpIpClientImpl, ComesUpRegistersAndCarriesServerInfo) {
    SimProcess sim(
        {"--name", "SIM-A", "--session", "77", "--info-text", "hello", "--info-value", "9", "--address-base", "300"});
    Client c(sim);
    EXPECT_FALSE(c.impl->IsLinkUp());
    ASSERT_EQ(c.impl->Activate(), 1u);
    ASSERT_TRUE(c.callback.WaitReady(1, 3000));
    EXPECT_EQ(c.callback.FirstUpFlags()[0], 1);
    EXPECT_TRUE(c.callback.QueueWasEnabled());
    EXPECT_TRUE(c.impl->IsLinkUp());
    ASSERT_TRUE(c.upper.WaitRegistered(1, 2000));  // the link announced its queue

    std::string text;
    uint16_t value = 0;
    c.impl->GetServerInfo(text, value);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(value, 9);

    c.upper.SendAddToRouterTable();
    EXPECT_EQ(c.upper.AckAddress(3000), 300);

    // A second callback set while the link is up hears about it at once.
    RecordingCallback late;
    c.impl->SetLinkCallback(&late);
    EXPECT_EQ(late.Ready(), 1);

    c.impl->Deactivate();
    EXPECT_FALSE(c.impl->IsActive());
    EXPECT_FALSE(c.impl->IsLinkUp());
    EXPECT_TRUE(c.upper.WaitDeregistered(1, 2000));
}

TEST(TcpIpClientImpl, EndedLinkIsReplacedAtOnce) {
    SimProcess sim;
    Client c(sim);
    c.impl->Activate();
    ASSERT_TRUE(c.callback.WaitReady(1, 3000));
    EXPECT_EQ(sim.Command("drop all"), "ok");
    ASSERT_TRUE(c.callback.WaitFailed(1, 3000));
    ASSERT_TRUE(c.callback.WaitReady(2, 3000));
    // Each link is a new object, so its own first-up flag is set again.
    EXPECT_EQ(c.callback.FirstUpFlags()[1], 1);
    EXPECT_EQ(c.callback.Rebuilds(), 0);
}

TEST(TcpIpClientImpl, AnotherInstrumentStopsTheThreadAndAsksForRebuild) {
    struct Case {
        const char* command;
        const char* console;
    } cases[] = {
        {"rename SIM-B", "wrong instrument"},
        {"reboot", "rebooted instrument"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        SimProcess sim({"--name", "SIM-A"});
        Client c(sim);
        c.impl->Activate();
        ASSERT_TRUE(c.callback.WaitReady(1, 3000));
        EXPECT_EQ(sim.Command(k.command).rfind("ok", 0), 0u);
        ASSERT_TRUE(c.callback.WaitRebuild(4000));
        // The thread has stopped: no further connection is made.
        const int accepted = sim.Status("accepted");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(sim.Status("accepted"), accepted);
        EXPECT_EQ(c.callback.Ready(), 1);
        c.impl->Deactivate();
        EXPECT_FALSE(c.impl->IsActive());
    }
}

TEST(TcpIpClientImpl, RefusedConnectionsAreRetriedEverySecond) {
    SimProcess sim;
    // Timed from the refusal itself: building the client may take a while on a loaded
    // machine (sanitizers), and the refusal window runs from the command.
    const auto start = Clock::now();
    ASSERT_EQ(sim.Command("refuse 1500"), "ok");
    Client c(sim);
    c.impl->Activate();
    ASSERT_TRUE(c.callback.WaitReady(1, 4000));
    // Attempts about a second apart: the first one after the refusal ends gets through.
    const long took = ElapsedMs(start);
    EXPECT_GE(took, 1400);
    EXPECT_LE(took, 3500);
}

TEST(TcpIpClientImpl, DeactivateDuringBackoffReturnsAtOnce) {
    SimProcess sim;
    ASSERT_EQ(sim.Command("refuse 10000"), "ok");
    Client c(sim);
    c.impl->Activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the first back-off
    const auto start = Clock::now();
    c.impl->Deactivate();
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_FALSE(c.impl->IsActive());
}

TEST(TcpIpClientImpl, SilentPeerIsDroppedAfterThreeSecondsAndRetried) {
    SimProcess sim({"--no-handshake"});
    Client c(sim);
    const auto start = Clock::now();
    c.impl->Activate();
    ASSERT_TRUE(sim.WaitStatus("accepted", 1, 2000));
    ASSERT_TRUE(sim.WaitStatus("accepted", 2, 5000));
    const long took = ElapsedMs(start);
    EXPECT_GE(took, 2900);
    EXPECT_EQ(c.callback.Ready(), 0);
}

TEST(TcpIpClientImpl, FullSizeFrameTravelsWholeBothWays) {
    SimProcess sim;
    Client c(sim);
    c.impl->Activate();
    ASSERT_TRUE(c.upper.WaitRegistered(1, 3000));
    c.upper.SendAddToRouterTable();
    const uint16_t address = c.upper.AckAddress(3000);
    ASSERT_NE(address, 0);

    // A request whose size field is 65535: ORV header, FI header, then a counting body.
    auto request = std::make_shared<TopStream>(65535);
    std::vector<uint8_t> bytes(65535);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    const uint8_t header[22] = {0,
                                0,
                                5,
                                0,
                                static_cast<uint8_t>(address),
                                static_cast<uint8_t>(address >> 8),
                                0xFF,
                                0xFF,
                                1,
                                0,
                                0,
                                0,
                                0,
                                0,
                                3,
                                1,
                                9,
                                5,
                                0,
                                4,
                                0,
                                0};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    request->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    c.upper.SendDown(request);

    ASSERT_TRUE(c.upper.WaitPackets(2, 5000));
    TopStreamPtr reply = c.upper.Packet(1);
    ASSERT_EQ(reply->GetUsedSize(), 65535u);
    const uint8_t* r = reply->GetBuffer();
    EXPECT_EQ(r[6] | (r[7] << 8), 65535);
    EXPECT_EQ(r[2] | (r[3] << 8), address);  // to the client
    EXPECT_EQ(r[14 + 1], 2);                 // a Response
    EXPECT_EQ(r[14 + 2], 9);                 // with the request's messageId
    EXPECT_TRUE(std::equal(bytes.begin() + 22, bytes.end(), r + 22));
}

TEST(TcpIpClientImpl, FiftyClientsAtOnce) {
    SimProcess sim;
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(sim));
        clients.back()->impl->Activate();
    }
    std::set<uint16_t> addresses;
    for (auto& c : clients) {
        ASSERT_TRUE(c->callback.WaitReady(1, 5000));
        ASSERT_TRUE(c->upper.WaitRegistered(1, 2000));
        c->upper.SendAddToRouterTable();
    }
    for (auto& c : clients) addresses.insert(c->upper.AckAddress(5000));
    EXPECT_EQ(addresses.size(), static_cast<size_t>(kClients));
    EXPECT_EQ(addresses.count(0), 0u);
    EXPECT_EQ(sim.Status("connections"), kClients);
}

TEST(TcpIpClientImpl, TwoHundredCyclesLeaveNothingBehind) {
    SimProcess sim;
    UpperNode upper;
    const int threads = testsupport::countThreads();
    const int descriptors = testsupport::countOpenDescriptors();
    for (int i = 0; i < 200; ++i) {
        RecordingCallback callback;
        auto impl = std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", sim.Port(), upper.GetNetwork(), 9000);
        impl->SetLinkCallback(&callback);
        impl->Activate();
        ASSERT_TRUE(callback.WaitReady(1, 3000)) << "cycle " << i;
        impl->Deactivate();
    }
    if (threads < 0 || descriptors < 0) GTEST_SKIP() << "no thread or descriptor counts here";
    // The upper node's queue thread may take a moment to settle after the last deregister.
    for (int i = 0; i < 100 && testsupport::countThreads() != threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testsupport::countThreads(), threads);
    EXPECT_EQ(testsupport::countOpenDescriptors(), descriptors);
}

TEST(TcpIpClientImpl, DeactivateDuringAHangingConnectReturnsAtOnce) {
    // A listener whose backlog is full and that never accepts: further SYNs go unanswered,
    // so a connect stays pending as it would to a host that does not answer.
    platform::socketStartup();
    platform::SocketHandle listener =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    ASSERT_EQ(platform::bindSocket(listener, platform::SocketAddress::ipv4(0x7F000001u, 0)), 0);
    ASSERT_EQ(platform::listenSocket(listener, 0), 0);
    const uint16_t port = platform::localPort(listener);
    std::vector<platform::SocketHandle> fillers;
    for (int i = 0; i < 4; ++i) {
        platform::SocketHandle f = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        platform::setNonBlocking(f, true);
        platform::connectSocket(f, platform::SocketAddress::ipv4(0x7F000001u, port));
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    UpperNode upper;
    auto impl = std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", std::to_string(port), upper.GetNetwork(), 9000);
    impl->Activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    impl->Deactivate();
    EXPECT_LT(ElapsedMs(start), 500);
    for (platform::SocketHandle f : fillers) platform::closeSocket(f);
    platform::closeSocket(listener);
    platform::socketCleanup();
}

#ifndef _WIN32
#include <sys/resource.h>

// The activation takes its first socket itself (and fails at once without one: see
// HostBounds); a link that goes down while none can be had keeps trying, reporting once per
// pause, and comes back once sockets are there again.
TEST(TcpIpClientImpl, WithoutSocketsItBacksOffWithOneReportPerPauseAndComesBackAfter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (a pipe to check memory,
    // files to report to): with none left they report faults that are not there, and hang.
    GTEST_SKIP() << "not with a sanitizer's runtime, which needs descriptors itself";
#endif
    SimProcess sim;
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    RecordingCallback callback;
    auto impl = std::make_shared<TcpIpClientImpl>(&trace, "127.0.0.1", sim.Port(), upper.GetNetwork(), 9000);
    impl->SetLinkCallback(&callback);
    ASSERT_EQ(impl->Activate(), 1u);
    ASSERT_TRUE(callback.WaitReady(1, 5000));
    // Use up the descriptors this process may have, as a starved host would.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<platform::SocketHandle> filler;
    for (;;) {
        const platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        if (s == platform::kInvalidSocket) break;
        filler.push_back(s);
        if (filler.size() == 64) {
            rlimit low = before;
            low.rlim_cur = static_cast<rlim_t>(filler.back()) + 1;  // nothing above the last one
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
    }
    const auto failures = [&] {
        size_t n = 0;
        for (const auto& t : trace.Traces())
            if (t.text.find("socket() failed.") != std::string::npos) ++n;
        return n;
    };
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
    // The link's own socket goes with it: take that descriptor too, before the redial
    // (at least 100 ms after the link went) can.
    EXPECT_TRUE(testsupport::Eventually(3000, [&] {
        const platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        if (s == platform::kInvalidSocket) return false;
        filler.push_back(s);
        return true;
    })) << "the dropped link's descriptor did not come free";
    // Pauses of 100, 200 and 400 ms lie between the first four reports.
    const bool reported = testsupport::Eventually(5000, [&] { return failures() >= 4; });
    const long elapsed = ElapsedMs(start);
    for (platform::SocketHandle s : filler) platform::closeSocket(s);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(reported);
    EXPECT_GE(elapsed, 650) << "reports came faster than the pauses allow";
    EXPECT_TRUE(callback.WaitReady(2, 8000)) << "no link once sockets were there again";
    impl->Deactivate();
}
#endif
