// The radio's writes against a port server that stops taking bytes: bounded by their
// time, ended by Close, and a radio link over it goes down instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/RadioSimFixture.h"
#include "StallingRelay.h"
#include "link/LinkLayer.h"
#include "wire/TcpHeader.h"
#include "routing/NetworkQueue.h"
#include "platform/Serial.h"
#include "radio/CirronetLink.h"
#include "radiodevice/RadioComPort.h"
#include "radiodevice/RadioManager.h"
#include "serialization/TopStream.h"
#include "support/RecordingTraceHandler.h"
#include "support/Eventually.h"

using namespace OrvStack;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kChunk = 64 * 1024;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Writes until a write fails; returns how long the failing one took (-1: none failed).
int64_t WriteUntilFailure(RadioManager& manager, uint32_t boundMs, uint32_t* error) {
    const std::vector<uint8_t> data(kChunk, 0x55);
    for (int i = 0; i < 400; ++i) {
        uint32_t written = 0;
        const auto start = Clock::now();
        if (!manager.Write(kChunk, data.data(), boundMs, &written)) {
            *error = platform::lastSerialError();
            return MsSince(start);
        }
    }
    return -1;
}

struct Owner : LinkCallback {
    void LinkReady(NetworkQueuePtr, uint8_t) override { Count(ready); }
    void LinkFailed(NetworkQueuePtr, uint8_t) override { Count(failed); }
    bool Wait(const int& counter, int atLeast, int ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return counter >= atLeast; });
    }
    // Looks at pred every few milliseconds; false when it did not hold within ms.
    template <class Pred>
    static bool WaitFor(Pred pred, int ms) {
        return testsupport::Eventually(static_cast<unsigned>(ms), pred);
    }
    int ready = 0;
    int failed = 0;

private:
    void Count(int& counter) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++counter;
        }
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

TopStreamPtr BigPacket(uint16_t size) {
    auto p = std::make_shared<TopStream>(size);
    std::vector<uint8_t> bytes(size, 0x55);
    const uint8_t header[14] = {1, 0, 5, 0, 16, 0, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    std::copy(header, header + 14, bytes.begin());
    p->Write(bytes.data(), size);
    return p;
}

}  // namespace

TEST(StalledRadio, WriteFailsWithinItsBoundAndCloseEndsABlockedOne) {
    radiotest::SimulatedRadio sim;
    ASSERT_TRUE(sim.started);
    radiotest::StallingRelay relay(sim.server.Port());
    RadioManager manager;
    const char* text = nullptr;
    ASSERT_TRUE(manager.Open(relay.Path(), nullptr, radiotest::TransparentSettings(), &text)) << (text ? text : "");
    relay.Stall(true);

    uint32_t error = 0;
    const int64_t took = WriteUntilFailure(manager, 500, &error);
    ASSERT_GE(took, 0) << "the writes never stalled";
    EXPECT_EQ(error, platform::serialError::kTimeout);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 2000);

    // The line is full now: this write waits without a bound until Close ends it. If
    // Close comes before it got going, it must fail at once just the same.
    std::atomic<Clock::rep> writeEnded{0};
    bool wroteAll = true;
    std::thread writer([&] {
        const std::vector<uint8_t> data(kChunk, 0x55);
        uint32_t written = 0;
        wroteAll = manager.Write(kChunk, data.data(), RadioComPort::kInfinite, &written) && written == kChunk;
        writeEnded = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto closing = Clock::now();
    manager.Close();
    const int64_t closeTook = MsSince(closing);
    writer.join();
    EXPECT_FALSE(wroteAll);
    EXPECT_LT(closeTook, 1000);
    const auto ended = Clock::time_point(Clock::duration(writeEnded.load()));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - closing).count(), 1000);
    EXPECT_EQ(manager.IsOpen(), 0u);
    uint8_t byte = 0;
    EXPECT_FALSE(manager.Write(1, &byte, 100, nullptr));
}

TEST(StalledRadio, LinkOverAStoppedPortServerGoesDownWithinItsWriteBound) {
    radiosim::ModuleConfig config;
    config.farSide = radiosim::FarSide::Instrument;
    // No silence limit on either side (remote 0), so that only the write bound can end
    // the link; the bound then comes from our own time-outs.
    config.instrument.local = 200;
    config.instrument.remote = 0;
    config.instrument.lost = 300;
    radiotest::SimulatedRadio sim(config);
    ASSERT_TRUE(sim.started);
    radiotest::StallingRelay relay(sim.server.Port());
    auto manager = std::make_unique<RadioManager>();
    const char* text = nullptr;
    ASSERT_TRUE(manager->Open(relay.Path(), nullptr, radiotest::TransparentSettings(), &text)) << (text ? text : "");

    testsupport::RecordingTraceHandler trace;
    Owner owner;
    CirronetLink link(&trace, std::move(manager), &owner, MonitoredLink::kCallingSide, 0);
    link.SetTimeouts(200, 700, 300);  // silence limit, and so write bound, 1000 ms
    link.Activate();
    link.SendGreet(0);
    ASSERT_TRUE(owner.Wait(owner.ready, 1, 5000));

    relay.Stall(true);
    const auto start = Clock::now();
    bool failed = false;
    for (int i = 0; i < 400 && !failed; ++i)
        failed = !link.Send(OrvProtocol::FrameKind::OrvPacket, link.GetVersion(), BigPacket(60000), 0);
    EXPECT_TRUE(failed);
    ASSERT_TRUE(owner.Wait(owner.failed, 1, 5000));
    EXPECT_GE(MsSince(start), 900);
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultPingLost));
    EXPECT_TRUE(trace.Contains("SendData stalled: the other end took nothing for 1000 ms"));
    EXPECT_FALSE(trace.Contains("not getting ping"));
    relay.Stall(false);
}

// A link whose queue thread is stuck in a write to a port server that stopped reading goes
// at once when it is destroyed: its end shuts the radio down, as a TCP link's closes its
// socket, instead of waiting out the write's bound (here the link's 30 s silence limit).
TEST(StalledRadio, DestroyingALinkWithAWriteStuckInThePortIsQuick) {
    radiosim::ModuleConfig config;
    config.farSide = radiosim::FarSide::Instrument;
    radiotest::SimulatedRadio sim(config);
    ASSERT_TRUE(sim.started);
    radiotest::StallingRelay relay(sim.server.Port());
    auto manager = std::make_unique<RadioManager>();
    const char* text = nullptr;
    ASSERT_TRUE(manager->Open(relay.Path(), nullptr, radiotest::TransparentSettings(), &text)) << (text ? text : "");

    testsupport::RecordingTraceHandler trace;
    Owner owner;
    auto link = std::make_unique<CirronetLink>(&trace, std::move(manager), &owner, MonitoredLink::kCallingSide, 0);
    link->SetTimeouts(20000, 20000, 10000);
    link->Activate();
    link->SendGreet(0);
    ASSERT_TRUE(owner.Wait(owner.ready, 1, 5000));

    relay.Stall(true);
    // Packages for the link until its queue thread stops taking them: it is in a write
    // the port server does not take.
    const NetworkQueuePtr queue = link->GetNetwork();
    ASSERT_NE(queue, nullptr);
    bool stuck = false;
    for (int i = 0; i < 1000 && !stuck; ++i) {
        queue->SendWithin(BigPacket(60000), nullptr, 0xFFFFFFFFu, 0, 50);
        const size_t queued = queue->GetQueuedCount();
        if (queued < 2) continue;
        stuck = !owner.WaitFor([&] { return queue->GetQueuedCount() < queued; }, 300);
    }
    ASSERT_TRUE(stuck) << "the writes never stalled";
    const auto start = Clock::now();
    link.reset();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(trace.Contains("returned an errorcode"));  // the shutdown is no radio error
    relay.Stall(false);
}
