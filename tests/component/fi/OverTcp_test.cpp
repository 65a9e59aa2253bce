// Blocking requests and the router registration over a real TCP link to the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FiTestSupport.h"
#include "fi/FiLayer.h"
#include "link/TcpIpClientImpl.h"
#include "orv/RawCallback.h"
#include "process/ChildProcess.h"
#include "support/RecordingTraceHandler.h"
#include "support/SimProcess.h"

using namespace OrvStack;
using fitest::Call;
using fitest::ErrorOf;
using fitest::Outcome;
using fitest::RecordingClient;
using fitest::Request;

namespace {

constexpr uint16_t kDevice = 5;

using Sim = testsupport::SimProcess;

// Keeps a copy of every packet the ORV layer sends.
class RawRecorder : public RawCallback {
public:
    void RawReceived(const NetworkQueuePtr&, const TopStreamPtr&) override {}
    void RawSending(const NetworkQueuePtr&, const TopStreamPtr& stream) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_sent.push_back(std::make_shared<TopStream>(*stream));
    }
    std::vector<TopStreamPtr> Sent() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent;
    }
    // Waits until n packets have been sent.
    bool WaitSent(size_t n, unsigned timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Sent().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<TopStreamPtr> m_sent;
};

// A client's stack: base FI layer, one device endpoint, the TCP link layer.
struct Client {
    RecordingClient client;
    testsupport::RecordingTraceHandler trace;
    RawRecorder raw;
    FiLayer base;
    std::unique_ptr<FiLayer> device;
    std::shared_ptr<TcpIpClientImpl> link;

    explicit Client(Sim& sim) {
        base.SetCallback(&client);
        base.SetTraceCallback(&trace);
        base.SetRawCallback(&raw);
        device = std::make_unique<FiLayer>(kDevice, base);
        base.Activate();
        link = std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", sim.Port(), base.GetNetwork(), 9000);
        link->Activate();
    }
    ~Client() {
        link->Deactivate();
        link.reset();
        device.reset();
        base.Deactivate();
    }
};

}  // namespace

TEST(FiOverTcp, RegistrationIsRepeatedUntilTheRouterAnswers) {
    Sim sim({"--no-ack"});
    Client c(sim);
    // Resent while unanswered; the report comes about 2010 ms after the first request.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!c.trace.Contains("Resending AddToRouterTable after previous request timed out") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.trace.Contains("Resending AddToRouterTable after previous request timed out"));
    EXPECT_EQ(c.base.GetLocalAddress(), 0);

    // Not registered yet: the first request ends at once as a lost connection.
    const Outcome first = Call(*c.device, kDevice, Request(1, 7, 5));
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.fi.result, 13u);

    ASSERT_EQ(sim.Command("ack on"), "ok");
    ASSERT_TRUE(c.client.WaitConnected(1, 4000));  // the next resend is answered
    EXPECT_EQ(c.base.GetLocalAddress(), 16);
    EXPECT_TRUE(Call(*c.device, kDevice, Request(1, 7, 5)).ok);
}

TEST(FiOverTcp, ProtocolVersionOfTheAcknowledgementPicksTheChecksum) {
    Sim sim({"--orv-version", "16"});
    Client c(sim);
    ASSERT_TRUE(c.client.WaitConnected(1, 4000));
    const Outcome o = Call(*c.device, kDevice, Request(1, 7, 5), "payload");
    ASSERT_TRUE(o.ok);  // the simulator's method-0 checksums pass
    EXPECT_EQ(o.orv.version, 0x10);
    const auto sent = c.raw.Sent();
    ASSERT_FALSE(sent.empty());
    const OrvProtocol::OrvHeader h = [&] {
        TopStream copy(*sent.back());
        copy.SetPos(0);
        OrvProtocol::OrvHeader header;
        header.ParseBinaryStream(copy);
        return header;
    }();
    EXPECT_EQ(h.version, 0);
    EXPECT_EQ(h.checksum, OrvProtocol::ComputeChecksum(0, *sent.back()));
    EXPECT_NE(h.checksum, 0u);
}

TEST(FiOverTcp, RequestsEndByResponseTimeOutOrLostLink) {
    Sim sim;
    Client c(sim);
    ASSERT_TRUE(c.client.WaitConnected(1, 4000));

    const Outcome ok = Call(*c.device, kDevice, Request(1, 7, 5), "echo me");
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.fi.result, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ok.response->GetBuffer()) + 22, 7), "echo me");

    // Too late: the request times out and the response goes to the client callback.
    ASSERT_EQ(sim.Command("delay 1300"), "ok");
    const Outcome late = Call(*c.device, kDevice, Request(1, 8, 1));
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.fi.result, 4u);
    EXPECT_EQ(ErrorOf(late.response).message, "Waiting for blocking request to return timed out.");
    ASSERT_TRUE(c.client.WaitDeliveries(1, 3000));
    EXPECT_EQ(c.client.Deliveries()[0].fi.messageId, 8);
    EXPECT_EQ(c.client.Deliveries()[0].fi.messageType, 2u);
    ASSERT_EQ(sim.Command("delay 0"), "ok");

    // The link drops while a request waits.
    ASSERT_EQ(sim.Command("answer off"), "ok");
    const size_t before = c.raw.Sent().size();
    auto waiting = std::async(std::launch::async, [&] { return Call(*c.device, kDevice, Request(1, 9, 20)); });
    ASSERT_TRUE(c.raw.WaitSent(before + 1, 2000));
    ASSERT_EQ(sim.Command("drop"), "ok");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Outcome lost = waiting.get();
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.fi.result, 13u);
    EXPECT_TRUE(c.client.WaitDisconnected(1));

    // The link comes back by itself and registers again.
    ASSERT_EQ(sim.Command("answer on"), "ok");
    ASSERT_TRUE(c.client.WaitConnected(2, 5000));
    EXPECT_TRUE(Call(*c.device, kDevice, Request(1, 10, 5)).ok);
}

TEST(FiOverTcp, NumberedEventsNeedTheDevicesEndpoint) {
    Sim sim({"--event-from", "7"});
    Client c(sim);
    ASSERT_TRUE(c.client.WaitConnected(1, 4000));
    ASSERT_TRUE(sim.WaitStatus("registered", 1, 3000));  // it sends events to registered clients only
    // No logical connection to device 7 yet: its events come unnumbered, to the base.
    ASSERT_EQ(sim.Command("event 2 3 AABB"), "ok");
    ASSERT_TRUE(c.client.WaitDeliveries(1, 3000));
    EXPECT_EQ(c.client.Deliveries()[0].orv.counter, 0);
    EXPECT_EQ(c.client.Deliveries()[0].orv.from, 7);

    // A numbered request opens the connection; the events that follow are numbered.
    auto seven = std::make_unique<FiLayer>(7, c.base);
    ASSERT_TRUE(Call(*seven, 7, Request(1, 7, 5)).ok);
    ASSERT_EQ(sim.Command("event 2 4 CCDD"), "ok");
    ASSERT_TRUE(c.client.WaitDeliveries(2, 3000));
    const auto d = c.client.Deliveries()[1];
    EXPECT_EQ(d.fi.messageId, 4);
    EXPECT_NE(d.orv.counter, 0);
    EXPECT_EQ(d.body, (std::vector<uint8_t>{0xCC, 0xDD}));

    // Without the endpoint a numbered event is dropped.
    seven.reset();
    ASSERT_EQ(sim.Command("event 2 5"), "ok");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!c.trace.Contains("received numbered ORV packet from 7 without connection!\n") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c.trace.Contains("received numbered ORV packet from 7 without connection!\n"));
    EXPECT_EQ(c.client.Deliveries().size(), 2u);
}
