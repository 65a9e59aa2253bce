// A slow event callback under a flood of events holds up later events of its connection,
// never a request: the host's request thread gets its answer or its time-out in time.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "IntegrationSupport.h"
#include "support/Eventually.h"

using namespace itest;

namespace {

std::atomic<int> g_events{0};

extern "C" void ORV_CALL SlowEvent(uint16_t, int32_t, const uint8_t*) {
    g_events.fetch_add(1);
    // The host's work: slower than the events come, so the delivery thread never rests.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool WaitFor(const std::atomic<int>& count, int value, int timeoutMs) {
    return testsupport::Eventually(static_cast<unsigned>(timeoutMs), [&] { return count.load() >= value; });
}

// Bursts of events back to back, far more than the callback can take, until it goes.
class Flood {
public:
    explicit Flood(Sim& sim)
        : m_thread([this, &sim] {
              while (m_on.load()) sim.Command("burst 200");
          }) {}
    ~Flood() {
        m_on.store(false);
        m_thread.join();
    }

private:
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

using Ms = std::chrono::milliseconds;

Ms Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(SlowCallback, RequestsKeepTheirTimeOutBesideASlowEventCallback) {
    Sim sim;
    REQUIRE_SIM(sim);
    g_events.store(0);
    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), SlowEvent, nullptr, &h, 9000), ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    {
        const Flood flood(sim);
        ASSERT_TRUE(WaitFor(g_events, 100, 10000)) << "no event flood";
        // A request may time out (its response waits behind the events) but must come back
        // within its 1 s; the margin only leaves room for slow sanitizer and wine runs.
        const Ms bound(1000 + 700);
        for (uint8_t i = 0; i < 6; ++i) {
            const int before = g_events.load();
            const auto start = std::chrono::steady_clock::now();
            const Response r = Request(h, 1, FiMessage(7, 1, i, 1, {i}));
            EXPECT_LT(Since(start), bound) << "request " << +i;
            EXPECT_TRUE(r.code == ORV_RESULT_OK || r.code == ORV_RESULT_NO_RESPONSE) << r.code;
            // The callback went on running meanwhile.
            EXPECT_GT(g_events.load(), before);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    EXPECT_LT(Since(start), Ms(1000));
}
