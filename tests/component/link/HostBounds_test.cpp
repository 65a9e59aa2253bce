// Host calls through the public API against an instrument that stops reading or hangs:
// none of them may block beyond its own bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/StalledPeer.h"
#include "orvclient/orvclient.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

std::mutex g_state_lock;
std::condition_variable g_state_changed;
std::vector<uint16_t> g_states;

void ORV_CALL OnState(uint16_t address) {
    std::lock_guard<std::mutex> g(g_state_lock);
    g_states.push_back(address);
    g_state_changed.notify_all();
}

void ORV_CALL OnEvent(uint16_t, int32_t, const uint8_t*) {}

// Waits for a state callback with this address after the first `after` ones.
bool WaitState(size_t after, uint16_t address, unsigned timeoutMs) {
    std::unique_lock<std::mutex> g(g_state_lock);
    return g_state_changed.wait_for(g, Ms(timeoutMs), [&] {
        for (size_t i = after; i < g_states.size(); ++i)
            if (g_states[i] == address) return true;
        return false;
    });
}

size_t StateCount() {
    std::lock_guard<std::mutex> g(g_state_lock);
    return g_states.size();
}

// An FI message of the given type and time-out (seconds) with size bytes in all.
std::vector<uint8_t> FiMessage(uint8_t type, uint16_t timeoutS, size_t size) {
    std::vector<uint8_t> m(size, 0x33);
    const uint8_t header[8] = {1, type, 9, static_cast<uint8_t>(timeoutS & 0xFF), static_cast<uint8_t>(timeoutS >> 8),
                               0, 0,    0};
    std::copy(header, header + 8, m.begin());
    return m;
}

constexpr uint8_t kRequest = 1;
constexpr uint8_t kEvent = 3;

int32_t SendRequest(uint32_t handle, const std::vector<uint8_t>& request) {
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    uint32_t length = 0;
    return OrvSendRequest(handle, linktest::InstrumentNode::kAddress, static_cast<uint32_t>(request.size()),
                          request.data(), &length, response.data(), 0);
}

int32_t SendEvent(uint32_t handle, const std::vector<uint8_t>& event) {
    return OrvSendEvent(handle, linktest::InstrumentNode::kAddress, static_cast<uint32_t>(event.size()), event.data(),
                        0);
}

uint32_t Connect(const linktest::StalledPeer& peer, uint32_t linkTimeMs) {
    uint32_t handle = 0;
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", peer.Port().c_str(), OnEvent, OnState, &handle, linkTimeMs), ORV_RESULT_OK);
    uint16_t address = 0;
    EXPECT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK);
    EXPECT_EQ(address, linktest::InstrumentNode::kAddress);
    return handle;
}

}  // namespace

TEST(HostBounds, APeerThatStopsReadingHoldsNoCallBeyondItsBound) {
    // The peer keeps pinging, so the link stays up (its write bound is 20 s): only the
    // calls' own bounds can bring them back.
    linktest::StalledPeer peer;
    const uint32_t handle = Connect(peer, 20000);
    // A slow reader first, so that the link queue overflows and holds its senders back;
    // then none at all, so that the queue's thread is stuck in a write while it does.
    peer.SlowDown(20);

    std::atomic<int64_t> callStart{0};  // of the filler's call in progress, 0 between calls
    std::atomic<bool> filling{true};
    std::atomic<int64_t> longestEventMs{0};
    std::thread filler([&] {
        const std::vector<uint8_t> event = FiMessage(kEvent, 0, 60000);
        while (filling.load()) {
            const auto start = Clock::now();
            callStart.store(start.time_since_epoch().count());
            SendEvent(handle, event);
            callStart.store(0);
            const int64_t took = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
            if (took > longestEventMs.load()) longestEventMs.store(took);
        }
    });
    // True once the filler's current call has been held for at least ms.
    const auto held = [&](int ms) {
        const int64_t since = callStart.load();
        return since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= Ms(ms);
    };
    const auto waitHeld = [&](int ms) {
        for (int i = 0; i < 1000; ++i) {
            if (held(ms)) return true;
            std::this_thread::sleep_for(Ms(5));
        }
        return false;
    };
    const bool backedUp = waitHeld(50);
    peer.Stall();
    const bool stuck = backedUp && waitHeld(300);
    if (stuck) {
        const auto requestStart = Clock::now();
        EXPECT_EQ(SendRequest(handle, FiMessage(kRequest, 1, 100)), ORV_RESULT_NO_RESPONSE);
        EXPECT_LT(Clock::now() - requestStart, Ms(1000 + 400));
    }
    filling.store(false);
    filler.join();
    ASSERT_TRUE(stuck) << "the link queue never held its senders back";
    // An event may wait as long as it may live in the queue.
    EXPECT_LT(longestEventMs.load(), 5000 + 1000);

    const auto disconnectStart = Clock::now();
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    EXPECT_LT(Clock::now() - disconnectStart, Ms(1000));
}

TEST(HostBounds, FramesTheWireTakesOnlyInPartArriveWholeAndInOrder) {
    // Large events into a small receive window: a write from the sending thread that the
    // socket takes only in part must be finished before any other frame. The peer's link is
    // strict: a frame cut or a counter out of order would end the connection.
    linktest::StalledPeer peer;
    const size_t statesBefore = StateCount();
    const uint32_t handle = Connect(peer, 20000);
    peer.SlowDown(1);
    constexpr int kRounds = 150;
    const std::vector<uint8_t> large = FiMessage(kEvent, 0, 60000);
    const std::vector<uint8_t> small = FiMessage(kEvent, 0, 40);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(SendEvent(handle, large), ORV_RESULT_OK);
        EXPECT_EQ(SendEvent(handle, small), ORV_RESULT_OK);
    }
    for (int i = 0; i < 1000 && peer.DataPackets() < 2 * kRounds; ++i) std::this_thread::sleep_for(Ms(10));
    EXPECT_EQ(peer.DataPackets(), 2 * kRounds);
    {
        std::lock_guard<std::mutex> g(g_state_lock);
        for (size_t i = statesBefore; i < g_states.size(); ++i) EXPECT_NE(g_states[i], 0) << "the link went down";
    }
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
}

TEST(HostBounds, AHungInstrumentIsDetectedDuringHeavySending) {
    linktest::StalledPeer peer;
    const uint32_t handle = Connect(peer, 3000);  // silence limit 3000 ms
    std::atomic<bool> sending{true};
    std::thread requests([&] {
        const std::vector<uint8_t> request = FiMessage(kRequest, 1, 60000);
        while (sending.load()) SendRequest(handle, request);
    });
    std::thread events([&] {
        const std::vector<uint8_t> event = FiMessage(kEvent, 0, 1000);
        while (sending.load()) SendEvent(handle, event);
    });
    std::this_thread::sleep_for(Ms(200));  // traffic under way
    const size_t before = StateCount();
    peer.Freeze();
    EXPECT_TRUE(WaitState(before, 0, 3000 + 3000));
    sending.store(false);
    requests.join();
    events.join();
    const auto disconnectStart = Clock::now();
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    EXPECT_LT(Clock::now() - disconnectStart, Ms(1000));
}

// A process out of descriptors: the activation fails at once with ORV_RESULT_INTERNAL (its
// report says why) instead of waiting its whole time-out, and works once sockets can be had.
TEST(HostBounds, AnActivationWithoutASocketToBeHadFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (a pipe to check memory,
    // files to report to): with none left they report faults that are not there, and hang.
    GTEST_SKIP() << "not with a sanitizer's runtime, which needs descriptors itself";
#endif
#ifdef _WIN32
    // Sockets are handles there, bounded by memory alone (and under wine, by the one
    // server that every process of the test run shares): nothing to use up.
    GTEST_SKIP() << "no descriptor limit to use up";
#endif
    linktest::StalledPeer peer;
    for (const bool udp : {false, true}) {
        uint32_t handle = 0;
        ASSERT_EQ(udp ? OrvCreateLinkUdp("127.0.0.1", "9", OnEvent, OnState, &handle, 9000)
                      : OrvCreateLinkTcp("127.0.0.1", peer.Port().c_str(), OnEvent, OnState, &handle, 9000),
                  ORV_RESULT_OK);
        std::vector<platform::SocketHandle> taken;
        for (int i = 0; i < 1000000; ++i) {
            const platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4,
                                                                    platform::SocketType::Datagram);
            if (s == platform::kInvalidSocket) break;
            taken.push_back(s);
        }
        uint16_t address = 0;
        const auto start = Clock::now();
        const int32_t result = OrvActivateLink(handle, 5000, &address);
        const auto tookMs = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
        for (platform::SocketHandle s : taken) platform::closeSocket(s);
        EXPECT_EQ(result, ORV_RESULT_INTERNAL) << (udp ? "UDP" : "TCP");
        EXPECT_LT(tookMs, 2500) << "the activation waited for its time-out";
        // (Nothing answers the datagrams: a second UDP activation would only time out.)
        if (!udp) {
            EXPECT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK) << "no second chance";
        }
        EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    }
}
