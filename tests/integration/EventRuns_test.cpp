// Many D-Events in bursts from the simulator: over TCP a read brings hundreds of frames at
// once (they go up together), over UDP one datagram each. Every event reaches the host's
// callback once, with its bytes, in the order the instrument numbered it: its device
// connection counts them, and a gap or a step back would be traced as a wrong counter.
#include "IntegrationSupport.h"

#include <string>

using namespace itest;

namespace {

constexpr uint16_t kDevice = 5;

size_t EventCount() {
    return Recorder::Get().With([] { return Recorder::Get().events.size(); });
}

bool WaitEventCount(size_t n, unsigned timeoutMs) {
    return Recorder::Get().WaitUntil(timeoutMs, [n] { return Recorder::Get().events.size() >= n; });
}

std::vector<std::string> CounterReports() {
    std::vector<std::string> found;
    Recorder& r = Recorder::Get();
    for (const Recorder::Trace& t : r.With([&] { return r.traces; })) {
        const std::string text = TraceText(t.bytes);
        if (text.find("wrong counter") != std::string::npos) found.push_back(text);
    }
    return found;
}

TEST(EventRuns, BurstsArriveAllOnceAndInOrderOverTcpAndUdp) {
    struct Case {
        const char* name;
        bool udp;
        std::string burst;  // one burst's command
        size_t perBurst;
        int bursts;
        std::vector<uint8_t> payload;  // what each event carries behind its FI header
    };
    // UDP bursts stay small enough for the socket's receive buffer: a datagram the kernel
    // drops is no fault of the library's.
    const Case cases[] = {
        {"TCP, 500 frames to a send", false, "burst 4000 2 A1B2C3 batch 500", 4000, 5, {0xA1, 0xB2, 0xC3}},
        {"TCP, a frame to a send", false, "burst 2000 2 A1B2C3", 2000, 2, {0xA1, 0xB2, 0xC3}},
        {"UDP", true, "udp burst 100", 100, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Reset();
        Sim sim({"--event-from", std::to_string(kDevice)});
        REQUIRE_SIM(sim);
        uint32_t h = 0;
        uint16_t address = 0;
        const int32_t created = c.udp ? OrvCreateLinkUdp(sim.Host(), sim.UdpPort(), nullptr, OnState, &h, 9000)
                                      : OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, OnState, &h, 9000);
        ASSERT_EQ(created, ORV_RESULT_OK);
        ASSERT_EQ(OrvActivateLink(h, 5000, &address), ORV_RESULT_OK);
        ASSERT_EQ(OrvSetupConnection(h, kDevice, OnDeviceEvent), ORV_RESULT_OK);
        ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, OnTrace), ORV_RESULT_OK);
        // The device's events are numbered once it has heard from us over the connection.
        ASSERT_EQ(Request(h, kDevice, FiMessage(7, 1, 1, 5), 1).code, ORV_RESULT_OK);
        for (int b = 0; b < c.bursts; ++b) {
            ASSERT_EQ(sim.Command(c.burst), "ok " + std::to_string(c.perBurst));
            ASSERT_TRUE(WaitEventCount(c.perBurst * static_cast<size_t>(b + 1), 20000))
                << "burst " << b << ": " << EventCount();
        }
        // A request's answer comes behind every event sent before it: none is left over.
        ASSERT_EQ(Request(h, kDevice, FiMessage(7, 1, 2, 5), 1).code, ORV_RESULT_OK);
        const std::vector<Event> events = Recorder::Get().With([] { return Recorder::Get().events; });
        EXPECT_EQ(events.size(), c.perBurst * static_cast<size_t>(c.bursts));
        ASSERT_FALSE(events.empty());
        const std::vector<uint8_t>& first = events.front().bytes;
        ASSERT_EQ(first.size(), 8 + c.payload.size());
        EXPECT_EQ(first[1], 3);  // the FI header first: a D-Event
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), first.begin() + 8));
        size_t differing = 0;
        for (const Event& e : events) {
            if (e.bytes != first || e.source != kDevice || e.sink != 1) ++differing;
        }
        EXPECT_EQ(differing, 0u);
        const std::vector<std::string> reports = CounterReports();
        EXPECT_TRUE(reports.empty()) << reports.size() << " counter reports, the first: " << reports.front();
        ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, nullptr), ORV_RESULT_OK);
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    }
}

}  // namespace
