// A request on a connection that is up allocates nothing once the connection has served a
// few, and neither does a D-Event: every operator new of this process is counted while
// requests run or events arrive. Its own binary,
// since it replaces the global operator new (which the shared library then uses too);
// built only where that replacement reaches the library and no sanitizer owns operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "IntegrationSupport.h"
#include "orvclient/orvclient.h"
#include "support/Eventually.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_process_allocations{0};
thread_local uint64_t t_thread_allocations = 0;

void* Allocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_process_allocations.fetch_add(1, std::memory_order_relaxed);
        ++t_thread_allocations;
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using itest::FiMessage;
using itest::Sim;

// Responses echo the body; the buffers are made before counting starts.
TEST(RequestAllocations, ARequestOnAnUpConnectionAllocatesNothingOverTcpAndUdp) {
    constexpr int kWarmUp = 200;
    constexpr int kCounted = 1000;
    Sim sim;
    REQUIRE_SIM(sim);
    struct Case {
        const char* name;
        bool udp;
    };
    for (const Case c : {Case{"TCP", false}, Case{"UDP", true}}) {
        SCOPED_TRACE(c.name);
        uint32_t handle = 0;
        uint16_t address = 0;
        const int32_t created =
            c.udp ? OrvCreateLinkUdp(sim.Host(), sim.UdpPort(), nullptr, nullptr, &handle, ORV_DEFAULT_LINK_TIME_MS)
                  : OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, nullptr, &handle, ORV_DEFAULT_LINK_TIME_MS);
        ASSERT_EQ(created, ORV_RESULT_OK);
        ASSERT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK);
        const std::vector<uint8_t> request = FiMessage(7, 1, 3, 2, std::vector<uint8_t>(32, 0x5A));
        std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
        int failures = 0;
        // A failing request would wait out its whole time-out: stop at the first.
        const auto send = [&] {
            if (failures != 0) return;
            uint32_t length = 0;
            if (OrvSendRequest(handle, 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                               response.data(), 0) != ORV_RESULT_OK)
                ++failures;
        };
        for (int i = 0; i < kWarmUp; ++i) send();
        t_thread_allocations = 0;
        g_process_allocations.store(0);
        g_counting.store(true);
        for (int i = 0; i < kCounted; ++i) send();
        g_counting.store(false);
        const uint64_t callerAllocations = t_thread_allocations;
        const uint64_t processAllocations = g_process_allocations.load();
        EXPECT_EQ(failures, 0);
        // The caller's thread sends, and mostly reads its own response: nothing at all.
        EXPECT_EQ(callerAllocations, 0u);
        // The link's other threads may allocate now and then (a ping, a report), never
        // once per request.
        EXPECT_LT(processAllocations, static_cast<uint64_t>(kCounted / 10));
        EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    }
}

std::atomic<uint64_t> g_events{0};

extern "C" void ORV_CALL CountEvent(uint16_t, int32_t, const uint8_t*) {
    g_events.fetch_add(1, std::memory_order_relaxed);
}

// Bursts of events from an instrument that writes many frames to a send, as a busy one
// does: whatever the link and the delivery thread use for them is reused from burst to
// burst, nothing is made per event.
TEST(RequestAllocations, BurstsOfEventsAllocateNothingPerEvent) {
    constexpr uint64_t kPerBurst = 5000;
    constexpr int kWarmUpBursts = 3;
    constexpr int kCountedBursts = 4;
    Sim sim;
    REQUIRE_SIM(sim);
    uint32_t handle = 0;
    uint16_t address = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), CountEvent, nullptr, &handle, ORV_DEFAULT_LINK_TIME_MS),
              ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK);
    const std::string burst = "burst " + std::to_string(kPerBurst) + " 2 A1B2C3D4 batch 500";
    const auto bursts = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const uint64_t before = g_events.load();
            ASSERT_EQ(sim.Command(burst), "ok " + std::to_string(kPerBurst));
            ASSERT_TRUE(testsupport::Eventually(20000, [&] { return g_events.load() >= before + kPerBurst; }));
        }
    };
    bursts(kWarmUpBursts);
    g_process_allocations.store(0);
    g_counting.store(true);
    bursts(kCountedBursts);
    g_counting.store(false);
    const uint64_t allocations = g_process_allocations.load();
    EXPECT_EQ(g_events.load(), kPerBurst * (kWarmUpBursts + kCountedBursts));
    // A ping or a report now and then, or the runs taken again by a link that went quiet
    // between two bursts on a busy machine (a parked link gives them back), never anything
    // per event: that would be 20,000.
    EXPECT_LT(allocations, kPerBurst * kCountedBursts / 20);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
}

}  // namespace
