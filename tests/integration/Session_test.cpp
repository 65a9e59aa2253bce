// A host's session against the simulator: connecting, requests, events, raw packets,
// traces, switching, reconnecting and disconnecting.
#include "IntegrationSupport.h"
#include "support/ResourceCount.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace itest;

namespace {

#ifndef _WIN32
// The names of the threads that brought the registration retry's trace; under the
// recorder's lock.
std::vector<std::string> g_retryTraceThreads;

extern "C" void ORV_CALL OnTraceNamingThread(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    const bool retry =
        TraceText(std::vector<uint8_t>(data, data + length)).find("Resending AddToRouterTable") != std::string::npos;
    OnTrace(level, code, length, data);
    Recorder& r = Recorder::Get();
    if (retry) r.Record([&] { g_retryTraceThreads.push_back(name); });
}
#endif

class Session : public ::testing::Test {
protected:
    void SetUp() override { Recorder::Get().Reset(); }
    void TearDown() override {
        for (uint32_t h : m_handles) OrvDisconnectLink(h);
    }
    uint32_t Connect(Sim& sim, bool udp, uint16_t* address = nullptr) {
        uint32_t h = 0;
        uint16_t a = 0;
        const int32_t r = udp ? OrvCreateLinkUdp(sim.Host(), sim.UdpPort(), OnEvent, OnState, &h, 9000)
                              : OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OnEvent, OnState, &h, 9000);
        EXPECT_EQ(r, ORV_RESULT_OK);
        EXPECT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
        EXPECT_NE(a, 0);
        if (address != nullptr) *address = a;
        m_handles.push_back(h);
        return h;
    }
    static std::vector<uint16_t> States() {
        return Recorder::Get().With([] { return Recorder::Get().states; });
    }
    static bool WaitStates(size_t n, unsigned timeoutMs = 5000) {
        return Recorder::Get().WaitUntil(timeoutMs, [n] { return Recorder::Get().states.size() >= n; });
    }
    static bool WaitEvents(size_t n, unsigned timeoutMs = 3000) {
        return Recorder::Get().WaitUntil(timeoutMs, [n] { return Recorder::Get().events.size() >= n; });
    }
    static std::vector<Event> Events() {
        return Recorder::Get().With([] { return Recorder::Get().events; });
    }
    std::vector<uint32_t> m_handles;
};

}  // namespace

TEST_F(Session, RequestsOverTcpAndUdp) {
    Sim sim({"--address-base", "40", "--udp-address-base", "300"});
    REQUIRE_SIM(sim);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        uint16_t address = 0;
        const uint32_t h = Connect(sim, udp, &address);
        EXPECT_EQ(address, udp ? 300 : 40);
        ASSERT_TRUE(WaitStates(udp ? 2 : 1));
        EXPECT_EQ(States().back(), address);
        ASSERT_EQ(OrvSetupConnection(h, 1, nullptr), ORV_RESULT_OK);  // numbered requests need it
        for (uint32_t useConnection : {0u, 1u}) {
            const Response r = Request(h, 1, FiMessage(7, 1, 3, 2, {1, 2, 3}, 9), useConnection);
            EXPECT_EQ(r.code, ORV_RESULT_OK);
            ASSERT_EQ(r.length, 11u);
            const std::vector<uint8_t> head(r.bytes.begin(), r.bytes.begin() + 8);
            EXPECT_EQ(head, (std::vector<uint8_t>{7, 2, 3, 2, 0, 9, 0, 0}));  // the echo, as a Response
            EXPECT_EQ(r.bytes[10], 3);
        }
        // Events are queued, not awaited.
        const std::vector<uint8_t> event = FiMessage(7, 3, 1, 0, {5});
        EXPECT_EQ(OrvSendEvent(h, 1, static_cast<uint32_t>(event.size()), event.data(), 0), ORV_RESULT_OK);
        EXPECT_EQ(OrvSendEvent(h, 1, static_cast<uint32_t>(event.size()), event.data(), 1), ORV_RESULT_OK);
    }
}

TEST_F(Session, ConnectWithThePortsThatChooseTheTransport) {
    // The transport follows the port text, so these need the fixed ports; on a machine
    // where another program holds them the test is skipped.
    Sim sim({"--host", "127.0.0.3", "--port", "5555", "--udp-port", "6555", "--address-base", "50",
             "--udp-address-base", "500"},
            Sim::Ports::AsGiven);
    REQUIRE_SIM(sim);
    uint32_t tcp = 0, udp = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvConnectLink("127.0.0.3", "5555", 5000, OnEvent, OnState, &tcp, &a), ORV_RESULT_OK);
    m_handles.push_back(tcp);
    EXPECT_EQ(a, 50);
    ASSERT_EQ(OrvConnectLinkEx("127.0.0.3", "6555", 5000, OnEvent, OnState, &udp, &a, 9000), ORV_RESULT_OK);
    m_handles.push_back(udp);
    EXPECT_EQ(a, 500);
    // With a live handle: its address, nothing new.
    const uint32_t before = tcp;
    a = 0;
    EXPECT_EQ(OrvConnectLink("127.0.0.3", "5555", 1000, OnEvent, OnState, &tcp, &a), ORV_RESULT_OK);
    EXPECT_EQ(tcp, before);
    EXPECT_EQ(a, 50);
    EXPECT_EQ(sim.Status("accepted"), 1);
    // Over UDP whatever the port.
    uint32_t third = 0;
    ASSERT_EQ(OrvConnectLinkUdp("127.0.0.3", "6555", 5000, nullptr, nullptr, &third, &a, 123), ORV_RESULT_OK);
    m_handles.push_back(third);
    EXPECT_EQ(a, 501);
}

TEST_F(Session, ConnectWaitsForALiveHandleOrReplacesIt) {
    Sim sim;
    REQUIRE_SIM(sim);
    uint16_t a = 0;
    uint32_t h = Connect(sim, true, &a);
    const uint32_t live = h;
    // Link lost: connecting with the live handle waits for the address to come back.
    ASSERT_EQ(sim.Command("udp drop"), "ok");
    ASSERT_TRUE(WaitStates(2));
    EXPECT_EQ(OrvConnectLinkUdp(sim.Host(), sim.UdpPort(), 5000, OnEvent, OnState, &h, &a, 0), ORV_RESULT_OK);
    EXPECT_EQ(h, live);
    EXPECT_NE(a, 0);

    // No address within the wait: the old connection is dropped before the port is read.
    ASSERT_EQ(sim.Command("ack off"), "ok");
    ASSERT_EQ(sim.Command("udp drop"), "ok");
    ASSERT_TRUE(WaitStates(4));
    EXPECT_EQ(OrvConnectLinkEx(sim.Host(), sim.UdpPort(), 100, OnEvent, OnState, &h, &a, 9000),
              ORV_RESULT_UNKNOWN_PORT);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(OrvSetupConnection(live, 5, nullptr), ORV_RESULT_UNKNOWN_HANDLE);
    m_handles.clear();
}

TEST_F(Session, ServerInfoIsCopiedWithinTheBuffer) {
    Sim sim({"--info-text", "orv-sim-10", "--info-value", "4242"});
    REQUIRE_SIM(sim);
    const uint32_t tcp = Connect(sim, false);
    struct Case {
        uint32_t capacity;
        std::string expected;
    } cases[] = {{64, "orv-sim-10"}, {11, "orv-sim-10"}, {10, "orv-sim-1"}, {4, "orv"}, {1, ""}};
    for (const Case& c : cases) {
        std::vector<char> buffer(c.capacity + 1, '#');
        uint32_t n = c.capacity;
        uint16_t value = 0;
        ASSERT_EQ(OrvGetServerProtocolInfo(tcp, buffer.data(), &n, &value), ORV_RESULT_OK);
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(value, 4242);
        EXPECT_EQ(std::string(buffer.data()), c.expected) << c.capacity;
        EXPECT_EQ(buffer[c.capacity], '#');  // nothing past the capacity
    }
    char untouched = '#';
    uint32_t zero = 0;
    uint16_t value = 0;
    EXPECT_EQ(OrvGetServerProtocolInfo(tcp, &untouched, &zero, &value), ORV_RESULT_OK);
    EXPECT_EQ(zero, 10u);
    EXPECT_EQ(untouched, '#');

    // A datagram link has no greeting, so no server information.
    const uint32_t udp = Connect(sim, true);
    char text[8] = "xxxxxxx";
    uint32_t n = sizeof text;
    EXPECT_EQ(OrvGetServerProtocolInfo(udp, text, &n, &value), ORV_RESULT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(value, 0);
}

TEST_F(Session, InterfaceZeroIsAnsweredLocally) {
    Sim sim;
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    ASSERT_EQ(SetRawCallbacks(h, nullptr, OnSent), ORV_RESULT_OK);
    const Response r = Request(h, 1, FiMessage(0, 1, 4, 2, {1, 2}));
    EXPECT_EQ(r.code, ORV_RESULT_LOCAL_ERROR_RESPONSE);
    ASSERT_EQ(r.length, 13u);
    const std::vector<uint8_t> bytes(r.bytes.begin(), r.bytes.begin() + 13);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 4, 2, 0, 0, 5, 0, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(Recorder::Get().With([] { return Recorder::Get().sent.empty(); }));  // nothing went out
}

TEST_F(Session, FailedRequestsBringTheLocalErrorResponse) {
    Sim sim({"--no-answer"});
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    const auto start = std::chrono::steady_clock::now();
    Response r = Request(h, 1, FiMessage(7, 1, 3, 1));
    EXPECT_EQ(r.code, ORV_RESULT_NO_RESPONSE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_GE(r.length, 8u);
    EXPECT_EQ(r.Result(), 4);  // time-out

    // The link drops while the request waits: connection lost.
    ASSERT_EQ(sim.Command("answer on"), "ok");
    ASSERT_EQ(sim.Command("delay 3000"), "ok");
    std::thread dropper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim.Command("drop");
    });
    r = Request(h, 1, FiMessage(7, 1, 3, 10));
    dropper.join();
    EXPECT_EQ(r.code, ORV_RESULT_NO_RESPONSE);
    EXPECT_EQ(r.Result(), 13);
}

// Once a response has gone straight to its caller with nobody else waiting, the next
// caller reads the link itself (the receive thread steps aside). The end of the connection
// (with the instrument's Goodbye or without) must still reach the link's own thread at once.
TEST_F(Session, ALinkEndingWhileTheWaitingCallerReadsEndsItsRequestAtOnce) {
    for (const char* how : {"close", "drop"}) {
        SCOPED_TRACE(how);
        Sim sim;
        REQUIRE_SIM(sim);
        const uint32_t h = Connect(sim, false);
        ASSERT_EQ(sim.Command("delay 50"), "ok");
        std::promise<void> last;
        std::thread ender([&, sent = last.get_future()] {
            sent.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sim.Command(how);
        });
        // Slow answers, one right after the other: each caller reads its own.
        for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(Request(h, 1, FiMessage(7, 1, i, 5)).code, ORV_RESULT_OK);
        last.set_value();
        const auto start = std::chrono::steady_clock::now();
        const Response r = Request(h, 1, FiMessage(7, 1, 9, 10));
        ender.join();
        EXPECT_EQ(r.code, ORV_RESULT_NO_RESPONSE);
        EXPECT_EQ(r.Result(), 13);  // connection lost, not the time-out
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

namespace {
// Slower than the instrument sends, so that the queue above the link fills up.
extern "C" void ORV_CALL SlowDeviceEvent(uint16_t source, int32_t length, const uint8_t* data) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    OnDeviceEvent(source, length, data);
}
}  // namespace

// Events come in while a caller reads the link for its own (slow) answer, faster than the
// host takes them: the caller never waits for room above, the receive thread does, and
// each event reaches its callback in order (the events are numbered: a gap or a step back
// would be traced).
TEST_F(Session, EventsKeepTheirOrderWhileACallerReadsForItsAnswer) {
    Sim sim({"--event-from", "5"});
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    ASSERT_EQ(OrvSetupConnection(h, 5, SlowDeviceEvent), ORV_RESULT_OK);
    ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, OnTrace), ORV_RESULT_OK);
    ASSERT_EQ(Request(h, 5, FiMessage(7, 1, 1, 5)).code, ORV_RESULT_OK);  // its events are numbered from now on
    ASSERT_EQ(sim.Command("delay 200"), "ok");
    constexpr size_t kEvents = 2000;
    std::promise<void> second;
    auto burst = std::async(std::launch::async, [&, sent = second.get_future()] {
        sent.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sim.Command("burst " + std::to_string(kEvents));
    });
    ASSERT_EQ(Request(h, 5, FiMessage(7, 1, 2, 5)).code, ORV_RESULT_OK);
    second.set_value();
    ASSERT_EQ(Request(h, 5, FiMessage(7, 1, 3, 5)).code, ORV_RESULT_OK);
    EXPECT_EQ(burst.get(), "ok " + std::to_string(kEvents));
    ASSERT_TRUE(WaitEvents(kEvents, 10000)) << Events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Events().size(), kEvents);
    Recorder& rec = Recorder::Get();
    for (const Recorder::Trace& t : rec.With([&] { return rec.traces; }))
        EXPECT_EQ(TraceText(t.bytes).find("wrong counter"), std::string::npos) << TraceText(t.bytes);
    ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, nullptr), ORV_RESULT_OK);
}

TEST_F(Session, EventsGoToTheDeviceCallbackOrTheDefault) {
    Sim sim;
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, true);
    ASSERT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("udp event 2 11 AABB 5"), "ok");
    ASSERT_EQ(sim.Command("udp event 2 12 - 6"), "ok");
    ASSERT_TRUE(WaitEvents(2));
    std::vector<Event> events = Events();
    EXPECT_EQ(events[0].sink, 1);
    EXPECT_EQ(events[0].source, 5);
    EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{2, 3, 11, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
    EXPECT_EQ(events[1].sink, 0);
    EXPECT_EQ(events[1].source, 6);

    // Set up again without a callback: that device's events go to the default one.
    ASSERT_EQ(OrvSetupConnection(h, 5, nullptr), ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("udp event 2 13 - 5"), "ok");
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(Events()[2].sink, 0);
    ASSERT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("udp event 2 14 - 5"), "ok");
    ASSERT_TRUE(WaitEvents(4));
    EXPECT_EQ(Events()[3].sink, 1);
    ASSERT_EQ(OrvDeleteConnection(h, 5), ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("udp event 2 15 - 5"), "ok");
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(Events()[4].sink, 0);

    // Without any callback nothing is called.
    uint32_t silent = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvConnectLinkUdp(sim.Host(), sim.UdpPort(), 5000, nullptr, nullptr, &silent, &a, 0), ORV_RESULT_OK);
    m_handles.push_back(silent);
    ASSERT_EQ(sim.Command("udp event 2 16 - 6"), "ok");  // reaches both connections
    ASSERT_TRUE(WaitEvents(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Events().size(), 6u);
}

TEST_F(Session, RawCallbacksSeeAndReplacePackets) {
    Sim sim;
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    ASSERT_EQ(SetRawCallbacks(h, OnReceived, OnSent), ORV_RESULT_OK);
    Response r = Request(h, 1, FiMessage(7, 1, 3, 2, {0x11, 0x22}));
    ASSERT_EQ(r.code, ORV_RESULT_OK);
    std::vector<std::vector<uint8_t>> sent, received;
    Recorder::Get().With([&] {
        sent = Recorder::Get().sent;
        received = Recorder::Get().received;
        return 0;
    });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 24u);  // ORV header first, then the request
    EXPECT_EQ(sent[0][6], 24);
    EXPECT_EQ(sent[0][14], 7);
    EXPECT_EQ(sent[0][23], 0x22);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().size(), 24u);
    EXPECT_EQ(received.back()[15], 2);  // the response

    // The next incoming FI packet is replaced: same header without checksum, another body.
    std::vector<uint8_t> replacement = received.back();
    replacement[23] = 0x99;
    for (int i = 10; i < 14; ++i) replacement[i] = 0;
    replacement.resize(22 + 2);
    Recorder::Get().With([&] {
        Recorder::Get().replacement = replacement;
        Recorder::Get().replaceReceived = true;
        return 0;
    });
    // The simulator's next response carries counter 0 as well; only the body differs.
    r = Request(h, 1, FiMessage(7, 1, 3, 2, {0x11, 0x22}));
    ASSERT_EQ(r.code, ORV_RESULT_OK);
    EXPECT_EQ(r.bytes[9], 0x99);

    // A replacement shorter than the packet changes only its first bytes.
    const std::vector<uint8_t> before = received.back();
    Recorder::Get().With([&] {
        Recorder::Get().replacement = {before[0], before[1], before[2]};
        Recorder::Get().replaceReceived = true;
        return 0;
    });
    r = Request(h, 1, FiMessage(7, 1, 3, 2, {0x11, 0x22}));
    EXPECT_EQ(r.code, ORV_RESULT_OK);
    EXPECT_EQ(r.length, 10u);

    ASSERT_EQ(SetRawCallbacks(h, nullptr, nullptr), ORV_RESULT_OK);
    const size_t count = Recorder::Get().With([] { return Recorder::Get().sent.size(); });
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 2)).code, ORV_RESULT_OK);
    EXPECT_EQ(Recorder::Get().With([] { return Recorder::Get().sent.size(); }), count);
}

TEST_F(Session, TracesPassTheHostsFilterAndReachItsSink) {
    Sim sim({"--no-answer"});
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    Recorder& rec = Recorder::Get();
    // A filter without a sink is never asked.
    ASSERT_EQ(SetClientTraceCallbacks(h, OnFilter, nullptr), ORV_RESULT_OK);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 1)).code, ORV_RESULT_NO_RESPONSE);  // a failed request is reported
    EXPECT_EQ(rec.With([&] { return rec.filterCalls; }), 0);

    // A filter that says no: asked, and nothing reaches the sink.
    rec.With([&] { return rec.filterAnswer = 0; });
    ASSERT_EQ(SetClientTraceCallbacks(h, OnFilter, OnTrace), ORV_RESULT_OK);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 1)).code, ORV_RESULT_NO_RESPONSE);
    EXPECT_GT(rec.With([&] { return rec.filterCalls; }), 0);
    EXPECT_TRUE(rec.With([&] { return rec.traces.empty(); }));

    // A sink without a filter gets everything, as serialized text trace records.
    ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, OnTrace), ORV_RESULT_OK);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 1)).code, ORV_RESULT_NO_RESPONSE);
    ASSERT_TRUE(rec.WaitUntil(1000, [&] { return !rec.traces.empty(); }));
    const Recorder::Trace t = rec.With([&] { return rec.traces.front(); });
    EXPECT_EQ(t.code, 1003);
    EXPECT_TRUE(t.level == 1 || t.level == 2 || t.level == 16) << t.level;
    ASSERT_GE(t.bytes.size(), 36u);
    EXPECT_EQ(t.bytes[12], 21);  // payload type TStringA
    EXPECT_EQ(t.bytes[14] | (t.bytes[15] << 8), 1003);
    EXPECT_FALSE(TraceText(t.bytes).empty());
    ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, nullptr), ORV_RESULT_OK);
}

// The registration retry runs on the timer thread the whole process shares; its trace
// reaches the host on the connection's delivery thread.
TEST_F(Session, TracesOfTheSharedTimerThreadReachTheSinkOnTheDeliveryThread) {
#ifdef _WIN32
    GTEST_SKIP() << "reads thread names through pthreads";
#else
    Sim sim({"--no-ack"});
    REQUIRE_SIM(sim);
    Recorder& rec = Recorder::Get();
    rec.With([] { g_retryTraceThreads.clear(); });
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
    ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, OnTraceNamingThread), ORV_RESULT_OK);
    uint16_t address = 0;
    // Long enough for the first retry (2010 ms after the link came up); the connection
    // goes when no address came.
    EXPECT_EQ(OrvActivateLink(h, 2600, &address), ORV_RESULT_LINK_DOWN);
    EXPECT_FALSE(rec.With([] { return g_retryTraceThreads.empty(); }));
    for (const std::string& name : rec.With([] { return g_retryTraceThreads; })) {
        EXPECT_NE(name, "TimerService");
        EXPECT_EQ(name.rfind("NetworkQueue", 0), 0u) << name;
    }
#endif
}

TEST_F(Session, NoEventOrStateCallbackAfterDisconnect) {
    Sim sim({"--event-rate", "500"});
    REQUIRE_SIM(sim);
    const uint32_t h = Connect(sim, false);
    ASSERT_TRUE(WaitEvents(5));
    ASSERT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    m_handles.clear();
    const size_t events = Events().size();
    const size_t states = States().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Events().size(), events);
    EXPECT_EQ(States().size(), states);
}

TEST_F(Session, ReconnectsByItselfAfterTheLinkDrops) {
    Sim sim;
    REQUIRE_SIM(sim);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        Recorder::Get().Reset();
        uint16_t first = 0;
        const uint32_t h = Connect(sim, udp, &first);
        ASSERT_TRUE(WaitStates(1));
        ASSERT_EQ(sim.Command(udp ? "udp drop" : "drop"), "ok");
        ASSERT_TRUE(WaitStates(3));
        const std::vector<uint16_t> states = States();
        EXPECT_EQ(states[1], 0);
        EXPECT_NE(states[2], 0);
        EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 2)).code, ORV_RESULT_OK);
    }
}

TEST_F(Session, SwitchingTransportsKeepsTheLogicalConnections) {
    Sim sim({"--event-from", "5"});
    REQUIRE_SIM(sim);
    uint16_t tcpAddress = 0;
    const uint32_t h = Connect(sim, false, &tcpAddress);
    ASSERT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_OK);
    ASSERT_EQ(Request(h, 5, FiMessage(3, 1, 1, 2), 1).code, ORV_RESULT_OK);
    ASSERT_TRUE(WaitStates(1));

    // TCP -> UDP: the router keeps the address the client asks for.
    EXPECT_EQ(SwitchLinkToUdp(h, sim.Host(), sim.UdpPort(), 5000, 9000), ORV_RESULT_OK);
    EXPECT_TRUE(sim.WaitStatusIs("connections", 0, 3000));  // the TCP link is gone
    EXPECT_EQ(Request(h, 5, FiMessage(3, 1, 2, 2), 1).code, ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("udp event 2 11 - 5"), "ok");
    ASSERT_TRUE(WaitEvents(1));
    EXPECT_EQ(Events()[0].sink, 1);
    char text[16];
    uint32_t n = sizeof text;
    uint16_t value = 0;
    EXPECT_EQ(OrvGetServerProtocolInfo(h, text, &n, &value), ORV_RESULT_OK);
    EXPECT_EQ(n, 0u);  // a UDP link now

    // UDP -> TCP: this router hands out a new TCP address, so the switch reports 7 and
    // the host hears 0 and then the new address.
    const size_t states = States().size();
    EXPECT_EQ(SwitchLinkToTcp(h, sim.Host(), sim.TcpPort(), 5000, 9000), ORV_RESULT_ADDRESS_CHANGED);
    ASSERT_TRUE(WaitStates(states + 2));
    const std::vector<uint16_t> seen = States();
    EXPECT_EQ(seen[states], 0);
    EXPECT_NE(seen[states + 1], tcpAddress);
    EXPECT_EQ(Request(h, 5, FiMessage(3, 1, 3, 2), 1).code, ORV_RESULT_OK);
    ASSERT_EQ(sim.Command("event 2 12"), "ok");
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Events()[1].sink, 1);
    EXPECT_EQ(Events()[1].source, 5);
}

TEST_F(Session, SwitchThatGetsAnotherAddressOrNone) {
    Sim sim({"--udp-fresh-address"});
    REQUIRE_SIM(sim);
    uint32_t h = Connect(sim, false);
    EXPECT_EQ(SwitchLinkToUdp(h, sim.Host(), sim.UdpPort(), 5000, 9000), ORV_RESULT_ADDRESS_CHANGED);
    EXPECT_EQ(Request(h, 1, FiMessage(3, 1, 3, 2)).code, ORV_RESULT_OK);  // the new address stands

    // No acknowledgement within the wait: 4, but the connection stays and keeps trying.
    ASSERT_EQ(sim.Command("ack off"), "ok");
    EXPECT_EQ(SwitchLinkToTcp(h, sim.Host(), sim.TcpPort(), 300, 9000), ORV_RESULT_LINK_DOWN);
    EXPECT_EQ(Request(h, 1, FiMessage(3, 1, 3, 2)).code, ORV_RESULT_LINK_DOWN);
    ASSERT_EQ(sim.Command("ack on"), "ok");
    uint16_t a = 0;
    EXPECT_EQ(OrvConnectLink(sim.Host(), sim.TcpPort(), 5000, OnEvent, OnState, &h, &a), ORV_RESULT_OK);
    EXPECT_NE(a, 0);
}

TEST_F(Session, SwitchBeforeActivationOnlyChangesTheTransport) {
    Sim sim({"--udp-address-base", "700"});
    REQUIRE_SIM(sim);
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
    m_handles.push_back(h);
    EXPECT_EQ(SwitchLinkToUdp(h, sim.Host(), sim.UdpPort(), 100, 123), ORV_RESULT_OK);
    EXPECT_EQ(sim.Status("accepted"), 0);
    uint16_t a = 0;
    EXPECT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    EXPECT_EQ(a, 700);  // a UDP link was built
    EXPECT_EQ(sim.Status("accepted"), 0);
}

TEST_F(Session, ASwitchToALinkThatCannotBeBuiltLeavesNoLinkUntilActivatedAgain) {
    Sim sim;
    REQUIRE_SIM(sim);
    const OrvChar16 com[] = {'C', 'O', 'M', '3', 0};
    uint32_t h = Connect(sim, false);
    // Network number 64 (and, in this version, any radio link) cannot be built.
    EXPECT_EQ(SwitchLinkToCirronet(h, com, 64, 0, 1000, 9000, 0), ORV_RESULT_INTERNAL);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 1)).code, ORV_RESULT_LINK_DOWN);
    // No link now: switching only records the transport; activating builds it.
    EXPECT_EQ(SwitchLinkToTcp(h, sim.Host(), sim.TcpPort(), 1000, 9000), ORV_RESULT_OK);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 1)).code, ORV_RESULT_LINK_DOWN);
    uint16_t a = 0;
    EXPECT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    EXPECT_NE(a, 0);
    EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 3, 2)).code, ORV_RESULT_OK);
}

TEST_F(Session, LinksThatDropBeforeTheRouterAnswersReportNoFurtherChange) {
    Sim sim;
    REQUIRE_SIM(sim);
    uint16_t address = 0;
    Connect(sim, false, &address);
    ASSERT_TRUE(WaitStates(1));
    ASSERT_EQ(sim.Command("ack off").rfind("ok", 0), 0u);
    // Each drop is followed by a reconnect that the router never acknowledges; the second
    // drop is the one that used to report 0 again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
        ASSERT_TRUE(sim.WaitStatusIs("connections", 1, 5000));
    }
    EXPECT_EQ(States(), (std::vector<uint16_t>{address, 0}));
    ASSERT_EQ(sim.Command("ack on").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitStates(3));
    const std::vector<uint16_t> states = States();
    EXPECT_NE(states[2], 0);
    EXPECT_EQ(states.size(), 3u);
}

// An idle connection runs two threads of its own: the ORV layer's delivery thread and its
// link layer's thread, which also reads the link (the link queue gets a thread only once a
// frame had to wait); registration retries and pings share one timer thread of the process.
TEST_F(Session, IdleConnectionsShareTheTimerThread) {
#ifdef _WIN32
    GTEST_SKIP() << "counted where /proc/self/task shows the threads";
#endif
    Sim sim;
    REQUIRE_SIM(sim);
    int threads = testsupport::countThreads();
    if (threads < 0) GTEST_SKIP() << "no thread count here";
    struct Step {
        bool udp;
        int most;  // new threads at most
    };
    // The first connection starts the timer thread; the second shares it.
    for (const Step step : {Step{false, 2 + 1}, Step{true, 2}}) {
        SCOPED_TRACE(step.udp ? "udp" : "tcp");
        Connect(sim, step.udp);
        const int now = testsupport::countThreads();
        EXPECT_LE(now - threads, step.most);
        threads = now;
    }
}
