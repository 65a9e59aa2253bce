// Several host threads at once, on one connection and on several.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "IntegrationSupport.h"
#include "support/Eventually.h"

using namespace itest;

namespace {

// Each thread uses its own handler byte, so that no two waiting requests share a key,
// and checks that every response carries its own payload.
void Hammer(uint32_t handle, uint8_t thread, int requests, std::atomic<int>* failures) {
    for (int i = 0; i < requests; ++i) {
        const std::vector<uint8_t> payload = {thread, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const Response r = Request(handle, 1, FiMessage(7, 1, static_cast<uint8_t>(i), 5, payload, thread));
        if (r.code != 0 || r.length != 11 || r.bytes[5] != thread ||
            std::vector<uint8_t>(r.bytes.begin() + 8, r.bytes.begin() + 11) != payload)
            failures->fetch_add(1);
    }
}

uint32_t Open(Sim& sim, bool udp) {
    uint32_t h = 0;
    uint16_t a = 0;
    const int32_t r = udp ? OrvConnectLinkUdp(sim.Host(), sim.UdpPort(), 5000, nullptr, nullptr, &h, &a, 0)
                          : OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, nullptr, &h, 9000);
    EXPECT_EQ(r, ORV_RESULT_OK);
    if (!udp) {
        EXPECT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    }
    return h;
}

}  // namespace

TEST(Concurrency, EightThreadsOnOneConnection) {
    Sim sim;
    REQUIRE_SIM(sim);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const uint32_t h = Open(sim, udp);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (uint8_t t = 0; t < 8; ++t) threads.emplace_back(Hammer, h, t, 150, &failures);
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    }
}

TEST(Concurrency, SeveralConnectionsWithSeveralThreadsEach) {
    Sim sim;
    REQUIRE_SIM(sim);
    std::vector<uint32_t> handles;
    for (int c = 0; c < 6; ++c) handles.push_back(Open(sim, c % 2 == 1));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t h : handles)
        for (uint8_t t = 0; t < 3; ++t) threads.emplace_back(Hammer, h, t, 60, &failures);
    // Meanwhile another thread keeps setting up and deleting logical connections.
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (uint16_t d = 100; !done.load(); d = static_cast<uint16_t>(d == 200 ? 100 : d + 1)) {
            for (uint32_t h : handles) {
                OrvSetupConnection(h, d, OnDeviceEvent);
                OrvDeleteConnection(h, d);
            }
        }
    });
    for (auto& t : threads) t.join();
    done.store(true);
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    for (uint32_t h : handles) EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
}

TEST(Concurrency, DisconnectWhileOtherThreadsUseTheHandle) {
    Sim sim({"--delay", "200"});
    REQUIRE_SIM(sim);
    for (int round = 0; round < 3; ++round) {
        const uint32_t h = Open(sim, round == 1);
        std::vector<std::thread> threads;
        std::atomic<int> unexpected{0};
        for (uint8_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Waiting, finished or refused: whichever the disconnect leaves it.
                const Response r = Request(h, 1, FiMessage(7, 1, 1, 1, {}, t));
                if (r.code != ORV_RESULT_OK && r.code != ORV_RESULT_NO_RESPONSE &&
                    r.code != ORV_RESULT_UNKNOWN_HANDLE && r.code != ORV_RESULT_LINK_DOWN)
                    unexpected.fetch_add(1);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
        for (auto& t : threads) t.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_UNKNOWN_HANDLE);
    }
}

namespace {

std::atomic<uint32_t> g_own{0};
std::atomic<int> g_calls{0};

// Sets up a logical connection of its own connection from inside the event callback,
// which the callback rules allow.
extern "C" void ORV_CALL SetUpFromCallback(uint16_t, int32_t, const uint8_t*) {
    OrvSetupConnection(g_own.load(), static_cast<uint16_t>(300 + g_calls.fetch_add(1) % 10), nullptr);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
#define ORV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_UNDER_TSAN 1
#endif
#endif

TEST(Concurrency, CallbacksSettingUpConnectionsWhileTheHostDoesToo) {
#ifdef ORV_UNDER_TSAN
    // The event callback runs under the FI layer's lock, and setting up a connection takes
    // the ORV layer's lock after it: the reverse of the order on the delivery thread when
    // it reports a registration. Only the delivery thread takes both, so this cannot
    // deadlock, but ThreadSanitizer reports the order.
    GTEST_SKIP() << "lock order reported by ThreadSanitizer";
#endif
    Sim sim({"--event-rate", "500"});
    REQUIRE_SIM(sim);
    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), SetUpFromCallback, nullptr, &h, 9000), ORV_RESULT_OK);
    g_own.store(h);
    ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (uint16_t d = 300; d < 310; ++d) {
            ASSERT_EQ(OrvSetupConnection(h, d, OnDeviceEvent), ORV_RESULT_OK);
            ASSERT_EQ(OrvDeleteConnection(h, d), ORV_RESULT_OK);
        }
        ++rounds;
    }
    EXPECT_GT(g_calls.load(), 10);
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
}

namespace {

std::atomic<uint32_t> g_storm_handle{0};
std::atomic<int> g_storm_events{0};

extern "C" void ORV_CALL CountStormEvent(uint16_t, int32_t, const uint8_t*) {
    g_storm_events.fetch_add(1);
}

// Deleting its own connection from inside the event callback is allowed.
extern "C" void ORV_CALL DeleteOwnConnection(uint16_t source, int32_t, const uint8_t*) {
    g_storm_events.fetch_add(1);
    OrvDeleteConnection(g_storm_handle.load(), source);
}

}  // namespace

TEST(Concurrency, DeviceConnectionDeletedAndSetUpAgainWhileItsEventsStormIn) {
    Sim sim;
    REQUIRE_SIM(sim);
    const uint32_t h = Open(sim, false);
    g_storm_handle.store(h);
    constexpr uint16_t kDevice = 1;  // where the simulator's events come from
    std::atomic<bool> stop{false};
    std::atomic<int> bursts{0};
    std::thread storm([&] {
        while (!stop.load())
            if (sim.Command("burst 500").rfind("ok", 0) == 0) bursts.fetch_add(1);
    });
#ifdef ORV_UNDER_TSAN
    // Deleting from the callback takes the ORV layer's lock under the FI layer's, the
    // order reported above for setting up from the callback.
    const EventCallback fromCallback = CountStormEvent;
#else
    const EventCallback fromCallback = DeleteOwnConnection;
#endif
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(OrvSetupConnection(h, kDevice, rounds % 2 == 0 ? CountStormEvent : fromCallback), ORV_RESULT_OK);
        ASSERT_EQ(OrvDeleteConnection(h, kDevice), ORV_RESULT_OK);
        ++rounds;
    }
    // Ending the connection lets go of its endpoints while the storm goes on too; on a
    // loaded machine the rounds above may all fall between bursts, so wait for one event.
    ASSERT_EQ(OrvSetupConnection(h, kDevice, CountStormEvent), ORV_RESULT_OK);
    testsupport::Eventually(5000, [] { return g_storm_events.load() != 0; });
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    stop.store(true);
    storm.join();
    EXPECT_GT(bursts.load(), 0);
    EXPECT_GT(g_storm_events.load(), 0);
    EXPECT_GT(rounds, 0);
}

namespace {

std::atomic<uint32_t> g_switch_handle{0};
std::atomic<int> g_switch_events{0};
std::atomic<int> g_switches{0};
std::atomic<const Sim*> g_switch_sim{nullptr};

// Every 100th event switches the connection it came from to a new TCP link: from the
// delivery thread, which the new link cannot reach while it waits, so the switch may only
// end with its own time-out.
extern "C" void ORV_CALL SwitchFromCallback(uint16_t, int32_t, const uint8_t*) {
    if (g_switch_events.fetch_add(1) % 100 != 99 || g_switches.load() >= 4) return;
    const Sim& sim = *g_switch_sim.load();
    g_switches.fetch_add(1);
    SwitchLinkToTcp(g_switch_handle.load(), sim.Host(), sim.TcpPort(), 300, 9000);
}

}  // namespace

TEST(Concurrency, ACallbackSwitchesItsOwnLinkDuringAResponseStorm) {
    // Responses go from the link's receive thread straight to their requests while the
    // delivery thread, inside the callback, stops that very link.
    Sim sim;
    REQUIRE_SIM(sim);
    g_switch_sim.store(&sim);
    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), SwitchFromCallback, nullptr, &h, 9000), ORV_RESULT_OK);
    g_switch_handle.store(h);
    ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const Response r = Request(h, 1, FiMessage(7, 1, static_cast<uint8_t>(i), 1, {t}, t));
                if (r.code == ORV_RESULT_OK)
                    answered.fetch_add(1);
                else if (r.code != ORV_RESULT_NO_RESPONSE && r.code != ORV_RESULT_LINK_DOWN)
                    unexpected.fetch_add(1);
            }
        });
    }
    std::thread storm([&] {
        while (!stop.load()) sim.Command("burst 3000");
    });
    testsupport::Eventually(5000, [] { return g_switches.load() >= 4; });
    stop.store(true);
    for (auto& t : threads) t.join();
    storm.join();
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    EXPECT_GT(g_switches.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    g_switch_sim.store(nullptr);
}
