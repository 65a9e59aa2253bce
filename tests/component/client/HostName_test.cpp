// This computer's name, which only the answering end of a link sends: the calling end (every
// link the client builds) never asks for it, so connects and disconnects keep their bounds
// however long the resolver takes; the name is learned once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "orvclient/orvclient.h"
#include "platform/Process.h"
#include "support/SimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A resolver that takes 5 s for each answer unless released; it never asks the network.
struct SlowResolver {
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    std::atomic<int> lookups{0};

    void Release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        wake.notify_all();
    }
} g_resolver;

std::string SlowLookup() {
    g_resolver.lookups.fetch_add(1);
    std::unique_lock<std::mutex> g(g_resolver.lock);
    g_resolver.wake.wait_for(g, std::chrono::seconds(5), [] { return g_resolver.released; });
    return "slow-resolver-host";
}

std::atomic<int> g_counted{0};
std::string CountedLookup() {
    g_counted.fetch_add(1);
    return "counted-host";
}

// Puts the system's lookup back, and lets a lookup still waiting go, however the test ends.
struct LookupGuard {
    explicit LookupGuard(platform::HostNameLookup lookup) { platform::setHostNameLookupForTesting(lookup); }
    ~LookupGuard() {
        g_resolver.Release();
        platform::setHostNameLookupForTesting(nullptr);
    }
};

Ms Since(Clock::time_point start) {
    return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

}  // namespace

TEST(HostName, ConnectAndDisconnectNeverWaitForTheResolver) {
    const LookupGuard guard(SlowLookup);
    testsupport::SimProcess sim;
    ASSERT_TRUE(sim.Ok()) << sim.Failure();

    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, nullptr, &h, 9000), ORV_RESULT_OK);
    // Well within the resolver's 5 s; the margin is for slow sanitizer and wine runs.
    auto start = Clock::now();
    EXPECT_EQ(OrvActivateLink(h, 2000, &a), ORV_RESULT_OK);
    EXPECT_LT(Since(start), Ms(2000 + 500));

    // A reconnect under way: the link thread that the disconnect joins is building a link.
    const int accepted = sim.Status("accepted");
    EXPECT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
    EXPECT_TRUE(sim.WaitStatus("accepted", accepted + 1, 5000));
    start = Clock::now();
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    EXPECT_LT(Since(start), Ms(1000));
    EXPECT_EQ(g_resolver.lookups.load(), 0);
}

TEST(HostName, LearnedOncePerProcess) {
    const LookupGuard guard(CountedLookup);
    g_counted.store(0);
    EXPECT_EQ(platform::dnsHostName(), "counted-host");
    EXPECT_EQ(platform::dnsHostName(), "counted-host");
    EXPECT_EQ(g_counted.load(), 1);
}
