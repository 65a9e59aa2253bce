// A host's radio connections through the public header, against radio-sim: the COM port
// name is the simulator's rfc2217:// URL, the instrument sits behind the far radio.
#include <functional>
#include <future>
#include <iostream>

#include "RadioSimSupport.h"
#include "platform/Console.h"
#include "platform/Process.h"
#include "support/ScriptedPortServers.h"

using namespace itest;

namespace {

constexpr uint32_t kWait = 8000;  // radio open, carrier, handshake and the first registration

class RadioLink : public ::testing::Test {
protected:
    void SetUp() override { Recorder::Get().Reset(); }
    void TearDown() override {
        for (uint32_t h : m_handles) OrvDisconnectLink(h);
    }
    uint32_t Connect(RadioSim& sim, uint16_t* address, uint8_t network = 5) {
        uint32_t h = 0;
        uint16_t a = 0;
        EXPECT_EQ(OrvConnectLinkCirronet(sim.Port(), network, 0, kWait, OnEvent, OnState, &h, &a,
                                         ORV_DEFAULT_LINK_TIME_MS, 0),
                  ORV_RESULT_OK);
        if (address != nullptr) *address = a;
        if (h != 0) m_handles.push_back(h);
        return h;
    }
    void Disconnect(uint32_t h) {
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
        m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), h), m_handles.end());
    }
    static bool WaitState(uint16_t value, unsigned timeoutMs = kWait) {
        return Recorder::Get().WaitUntil(timeoutMs, [value] {
            const auto& s = Recorder::Get().states;
            return !s.empty() && s.back() == value;
        });
    }
    static bool WaitTrace(const std::string& text, size_t count = 1, unsigned timeoutMs = kWait) {
        return Recorder::Get().WaitUntil(timeoutMs, [&] { return TraceCount(text) >= count; });
    }
    // Under the recorder's lock.
    static size_t TraceCount(const std::string& text) {
        size_t n = 0;
        for (const auto& t : Recorder::Get().traces)
            if (TraceText(t.bytes).find(text) != std::string::npos) ++n;
        return n;
    }
    // A request with a body that comes back echoed.
    static void ExpectEcho(uint32_t h, const std::vector<uint8_t>& body, uint32_t useConnection = 0) {
        const Response r = Request(h, 1, FiMessage(7, 1, 3, 2, body, 9), useConnection);
        ASSERT_EQ(r.code, ORV_RESULT_OK);
        ASSERT_EQ(r.length, 8 + body.size());
        EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 8),
                  (std::vector<uint8_t>{7, 2, 3, 2, 0, 9, 0, 0}));
        EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 8, r.bytes.begin() + r.length), body);
    }
    std::vector<uint32_t> m_handles;
};

std::string ArgumentValue(const std::string& prefix) {
    for (const std::string& arg : testing::internal::GetArgvs())
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    return std::string();
}

// A second host process: this program again in the helper mode below. Its first line
// starting with "helper " tells the outcome of its connect.
struct HostProcess {
    HostProcess(const std::string& url, uint32_t waitMs) {
        std::string error;
        child = process::ChildProcess::start(
            platform::wideToUtf8(platform::hostExecutablePath()),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=RadioHostHelper.DISABLED_Connect", "--orv-url=" + url,
             "--orv-wait=" + std::to_string(waitMs)},
            &error);
        EXPECT_NE(child, nullptr) << error;
    }
    // "address A result R", or empty.
    std::string Outcome() {
        std::string line;
        while (child && child->readLine(&line, 15000))
            if (line.rfind("helper ", 0) == 0) return line.substr(7);
        return std::string();
    }
    // Disconnects and ends.
    bool Finish() {
        int code = -1;
        return child && child->writeInput("quit\n") && child->waitExit(5000, &code) && code == 0;
    }
    std::unique_ptr<process::ChildProcess> child;
};

}  // namespace

// Helper mode: connect to the port given, report, hold the connection until a line comes
// on standard input, disconnect.
TEST(RadioHostHelper, DISABLED_Connect) {
    const PortName port = ToPortName(ArgumentValue("--orv-url="));
    const uint32_t wait = static_cast<uint32_t>(std::stoul(ArgumentValue("--orv-wait=")));
    uint32_t h = 0;
    uint16_t address = 0;
    const int32_t r =
        OrvConnectLinkCirronet(port.c_str(), 5, 0, wait, nullptr, nullptr, &h, &address, ORV_DEFAULT_LINK_TIME_MS, 0);
    std::cout << "helper address " << address << " result " << r << std::endl;
    std::string line;
    std::getline(std::cin, line);
    if (r == ORV_RESULT_OK) {
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    }
}

TEST_F(RadioLink, ConnectsAndCarriesRequestsAndEvents) {
    RadioSim sim({"--address-base", "40"});
    REQUIRE_RADIO_SIM(sim);
    uint16_t address = 0;
    const uint32_t h = Connect(sim, &address);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(address, 40);
    EXPECT_TRUE(WaitState(40));
    EXPECT_EQ(sim.RouterAddress(0), 40);

    ASSERT_EQ(OrvSetupConnection(h, 1, nullptr), ORV_RESULT_OK);
    for (uint32_t useConnection : {0u, 1u}) {
        SCOPED_TRACE(useConnection);
        ExpectEcho(h, {1, 2, 3}, useConnection);
    }
    // A body of the largest size that one send buffer of the radio link does not hold.
    std::vector<uint8_t> big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    ExpectEcho(h, big);

    // A D-Event from the instrument, for our index.
    ASSERT_EQ(sim.Command("event 0 7 4 0a0b").rfind("ok", 0), 0u);
    ASSERT_TRUE(Recorder::Get().WaitUntil(3000, [] { return !Recorder::Get().events.empty(); }));
    const Event e = Recorder::Get().With([] { return Recorder::Get().events.front(); });
    EXPECT_EQ(e.source, 1);
    ASSERT_EQ(e.bytes.size(), 10u);
    EXPECT_EQ(e.bytes[0], 7);
    EXPECT_EQ(e.bytes[2], 4);
    EXPECT_EQ(e.bytes[8], 0x0a);
    EXPECT_EQ(e.bytes[9], 0x0b);

    char info[64];
    uint32_t infoLength = sizeof info;
    uint16_t value = 0;
    ASSERT_EQ(OrvGetServerProtocolInfo(h, info, &infoLength, &value), ORV_RESULT_OK);
    EXPECT_EQ(std::string(info), "radio-sim");
    EXPECT_EQ(value, 1);
}

TEST_F(RadioLink, CarrierLossTakesTheLinkDownAndItsReturnBringsTheAddressBack) {
    RadioSim sim({"--address-base", "50"});
    REQUIRE_RADIO_SIM(sim);
    uint16_t address = 0;
    const uint32_t h = Connect(sim, &address);
    ASSERT_EQ(address, 50);
    ASSERT_TRUE(WaitState(50));

    ASSERT_EQ(sim.Command("carrier off").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitState(0, 3000));
    const Response down = Request(h, 1, FiMessage(7, 1, 3, 2, {1}));
    EXPECT_EQ(down.code, ORV_RESULT_LINK_DOWN);

    ASSERT_EQ(sim.Command("carrier on").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitState(50));
    ExpectEcho(h, {4, 5});
}

TEST_F(RadioLink, ConnectionsOfOneProcessShareTheRadioUnderTheirOwnIndexes) {
    RadioSim sim({"--address-base", "60"});
    REQUIRE_RADIO_SIM(sim);
    uint16_t first = 0, second = 0;
    const uint32_t a = Connect(sim, &first);
    const uint32_t b = Connect(sim, &second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(first, 60);   // index 0
    EXPECT_EQ(second, 61);  // index 1
    EXPECT_EQ(sim.RouterAddress(0), 60);
    EXPECT_EQ(sim.RouterAddress(1), 61);
    ExpectEcho(a, {1});
    ExpectEcho(b, {2});

    // Each hears the events of its own index only.
    ASSERT_EQ(sim.Command("event 1 7 4 bb").rfind("ok", 0), 0u);
    ASSERT_TRUE(Recorder::Get().WaitUntil(3000, [] { return !Recorder::Get().events.empty(); }));
    EXPECT_EQ(Recorder::Get().With([] { return Recorder::Get().events.front().bytes.back(); }), 0xbb);

    // The radio stays open for the one that is left.
    Disconnect(a);
    ExpectEcho(b, {3});
}

TEST_F(RadioLink, TheEighthUserOfAPortGetsNoIndex) {
    RadioSim sim({"--address-base", "70"});
    REQUIRE_RADIO_SIM(sim);
    for (int i = 0; i < 7; ++i) {
        uint16_t address = 0;
        ASSERT_NE(Connect(sim, &address), 0u);
        EXPECT_EQ(address, 70 + i);
    }
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkCirronet(sim.Port(), 5, 0, OnEvent, OnState, &h, ORV_DEFAULT_LINK_TIME_MS, 0),
              ORV_RESULT_OK);
    ASSERT_EQ(SetClientTraceCallbacks(h, OnFilter, OnTrace), ORV_RESULT_OK);
    uint16_t address = 0;
    // Without an index it never goes on the air: the activation runs out.
    EXPECT_EQ(OrvActivateLink(h, 300, &address), ORV_RESULT_LINK_DOWN);
    EXPECT_EQ(address, 0);
    EXPECT_TRUE(WaitTrace("Could not initiate shared connection index", 1, 100));
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_UNKNOWN_HANDLE);  // the failed activation removed it
}

TEST_F(RadioLink, ThePortBelongsToOneProcessWhileItHoldsIt) {
    RadioSim sim({"--address-base", "80"});
    REQUIRE_RADIO_SIM(sim);
    uint16_t address = 0;
    const uint32_t h = Connect(sim, &address);
    ASSERT_EQ(address, 80);
    {
        // The second process cannot open the port: its activation runs out.
        HostProcess other(sim.Url(), 1000);
        EXPECT_EQ(other.Outcome(), "address 0 result 4");
        EXPECT_TRUE(other.Finish());
    }
    ExpectEcho(h, {1});  // the first is not disturbed

    Disconnect(h);
    // Once the first has let the port go, the second process gets it, and index 0 with it.
    HostProcess other(sim.Url(), kWait);
    EXPECT_EQ(other.Outcome(), "address 80 result 0");
    EXPECT_EQ(sim.RouterAddress(0), 80);
    EXPECT_TRUE(other.Finish());
}

TEST_F(RadioLink, AnotherInstrumentBehindTheRadioMakesTheClientRebuildTheLink) {
    struct Case {
        const char* command;
        const char* what;
    };
    for (const Case c : {Case{"rename OTHER-STATION", "wrong instrument"}, Case{"reboot", "rebooted instrument"}}) {
        SCOPED_TRACE(c.what);
        Recorder::Get().Reset();
        RadioSim sim({"--address-base", "90"});
        REQUIRE_RADIO_SIM(sim);
        uint32_t h = 0;
        uint16_t address = 0;
        // A short link time: the instrument drops the link silently.
        ASSERT_EQ(OrvConnectLinkCirronet(sim.Port(), 5, 0, kWait, OnEvent, OnState, &h, &address, 3000, 0),
                  ORV_RESULT_OK);
        m_handles.push_back(h);
        ASSERT_NE(address, 0);
        ASSERT_TRUE(WaitState(address));
        ASSERT_EQ(sim.Command(c.command).rfind("ok", 0), 0u);
        ASSERT_TRUE(WaitState(0));
        // The rebuilt link greets as a new client and registers again.
        ASSERT_TRUE(Recorder::Get().WaitUntil(kWait, [] {
            const auto& s = Recorder::Get().states;
            return !s.empty() && s.back() != 0;
        }));
        ExpectEcho(h, {9});
        Disconnect(h);
    }
}

TEST_F(RadioLink, SwitchingALiveConnectionBetweenTcpRadioAndUdpKeepsItsLogicalConnections) {
    Sim tcp({"--address-base", "100", "--udp-address-base", "100"});
    REQUIRE_SIM(tcp);
    RadioSim radio({"--address-base", "100"});
    REQUIRE_RADIO_SIM(radio);
    uint32_t h = 0;
    uint16_t address = 0;
    ASSERT_EQ(OrvCreateLinkTcp(tcp.Host(), tcp.TcpPort(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
    m_handles.push_back(h);
    ASSERT_EQ(OrvActivateLink(h, kWait, &address), ORV_RESULT_OK);
    ASSERT_EQ(address, 100);
    ASSERT_EQ(OrvSetupConnection(h, 1, nullptr), ORV_RESULT_OK);
    ExpectEcho(h, {1}, 1);

    ASSERT_EQ(SwitchLinkToCirronet(h, radio.Port(), 5, 0, kWait, 9000, 0), ORV_RESULT_OK);
    EXPECT_EQ(radio.RouterAddress(0), 100);
    ExpectEcho(h, {2}, 1);
    ExpectEcho(h, {3}, 0);

    ASSERT_EQ(SwitchLinkToUdp(h, tcp.Host(), tcp.UdpPort(), kWait, 9000), ORV_RESULT_OK);
    ExpectEcho(h, {4}, 1);
    // The radio was let go: another host could open the port now.
    EXPECT_TRUE(radio.WaitLine("link down", 3000));
}

TEST_F(RadioLink, NetworkNumbersAreCheckedAtCreateAndWhenTheLinkIsBuilt) {
    RadioSim radio({"--address-base", "110"});
    REQUIRE_RADIO_SIM(radio);
    Sim tcp({"--address-base", "110"});
    REQUIRE_SIM(tcp);
    for (uint8_t network : {uint8_t{63}, uint8_t{255}, uint8_t{64}, uint8_t{254}}) {
        SCOPED_TRACE(int(network));
        const bool valid = network == 63 || network == 255;
        uint32_t h = 0;
        EXPECT_EQ(OrvCreateLinkCirronet(radio.Port(), network, 0, OnEvent, OnState, &h, 9000, 0),
                  valid ? ORV_RESULT_OK : ORV_RESULT_OUT_OF_RANGE);
        if (h != 0) Disconnect(h);

        // A live TCP connection switched to the radio: the radio link refuses to be built.
        uint16_t address = 0;
        ASSERT_EQ(OrvCreateLinkTcp(tcp.Host(), tcp.TcpPort(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
        m_handles.push_back(h);
        ASSERT_EQ(OrvActivateLink(h, kWait, &address), ORV_RESULT_OK);
        const int32_t r = SwitchLinkToCirronet(h, radio.Port(), network, 0, kWait, 9000, 0);
        if (valid) {
            EXPECT_EQ(r, address == 110 ? ORV_RESULT_OK : ORV_RESULT_ADDRESS_CHANGED);
            ExpectEcho(h, {network});
        } else {
            EXPECT_EQ(r, ORV_RESULT_INTERNAL);
        }
        Disconnect(h);
    }
}

TEST_F(RadioLink, ARadioThatCannotBeOpenedIsRetriedUntilTheConnectionEnds) {
    std::string url;
    {
        RadioSim gone;  // a port that nobody listens on any more
        REQUIRE_RADIO_SIM(gone);
        url = gone.Url();
    }
    const PortName port = ToPortName(url);
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkCirronet(port.c_str(), 5, 0, OnEvent, OnState, &h, 9000, 0), ORV_RESULT_OK);
    ASSERT_EQ(SetClientTraceCallbacks(h, OnFilter, OnTrace), ORV_RESULT_OK);
    int32_t activation = -100;
    std::thread host([&] {
        uint16_t address = 0;
        activation = OrvActivateLink(h, 20000, &address);
    });
    const std::string report = "Could not create cirronet factory in client side thread.";
    ASSERT_TRUE(WaitTrace(report, 1, 3000));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitTrace(report, 2, 4000));
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(gap, std::chrono::milliseconds(1500));  // about 2.1 s: not a busy retry
    EXPECT_EQ(Recorder::Get().With([] { return TraceCount("Could not create cirronet factory"); }), 2u);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    host.join();  // the waiting activation is woken
    EXPECT_NE(activation, ORV_RESULT_OK);
}

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace

// What the host's frame reader makes of the air: flags and escapes inside frames, garbage,
// frames cut short, and frames for an index nobody here holds.
TEST_F(RadioLink, TheFrameReaderCopesWithWhatComesOverTheAir) {
    RadioSim sim({"--address-base", "120"});
    REQUIRE_RADIO_SIM(sim);
    uint16_t address = 0;
    const uint32_t h = Connect(sim, &address);
    ASSERT_EQ(address, 120);
    ASSERT_EQ(SetClientTraceCallbacks(h, OnFilter, OnTrace), ORV_RESULT_OK);
    ASSERT_EQ(SetRawCallbacks(h, OnReceived, nullptr), ORV_RESULT_OK);

    // Flag and escape bytes in both directions.
    ExpectEcho(h, {0x7E, 0x7D, 0x7E, 0x5E, 0x5D, 0x7D, 0x20});
    size_t events = 0;
    auto nextEvent = [&events](const std::string& payloadHex) -> std::vector<uint8_t> {
        ++events;
        if (!Recorder::Get().WaitUntil(3000, [&] { return Recorder::Get().events.size() >= events; })) return {};
        const std::vector<uint8_t> bytes =
            Recorder::Get().With([&] { return Recorder::Get().events[events - 1].bytes; });
        EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin() + 8, bytes.end())), payloadHex);
        return bytes;
    };
    ASSERT_EQ(sim.Command("event 0 7 4 7e7d5e7d7e").rfind("ok", 0), 0u);
    nextEvent("7e7d5e7d7e");

    struct Case {
        const char* what;
        const char* inject;
    };
    const Case quiet[] = {
        {"garbage before a frame", "inject 5555aa7d"},
        {"a flag inside the first 18 bytes", "inject 7e4d530100"},
    };
    for (const Case& c : quiet) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sim.Command(c.inject).rfind("ok", 0), 0u);
        ASSERT_EQ(sim.Command("event 0 7 4 01").rfind("ok", 0), 0u);
        nextEvent("01");
    }
    const std::string shortReport = "Recieved frame is smaller than buffer size in header. Frame discarded.";
    EXPECT_EQ(Recorder::Get().With([&] { return TraceCount(shortReport); }), 0u);

    // A payload cut short by the next flag is reported; the frame after it is read.
    ASSERT_EQ(sim.Command("inject 7e4d5301003f000000000014000000000000000102").rfind("ok", 0), 0u);
    ASSERT_EQ(sim.Command("event 0 7 4 02").rfind("ok", 0), 0u);
    nextEvent("02");
    EXPECT_TRUE(WaitTrace(shortReport, 1, 1000));

    // A packet under an index nobody registered is dropped; the same packet under ours
    // arrives.
    const std::vector<uint8_t> packet = Recorder::Get().With([] {
        for (auto it = Recorder::Get().received.rbegin(); it != Recorder::Get().received.rend(); ++it)
            if (it->size() > 22 && it->back() == 0x02) return *it;
        return std::vector<uint8_t>();
    });
    ASSERT_FALSE(packet.empty());
    ASSERT_EQ(sim.Command("frame 9 " + Hex(packet)).rfind("ok", 0), 0u);
    ASSERT_EQ(sim.Command("frame 0 " + Hex(packet)).rfind("ok", 0), 0u);
    nextEvent("02");
    ExpectEcho(h, {1});  // the reply comes after both frames
    EXPECT_EQ(Recorder::Get().With([] { return Recorder::Get().events.size(); }), events);
}

namespace {

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Bounds with room for sanitizers and wine: a call that kept its bound takes about its
// wait; one that did not took seconds more.
constexpr int64_t kSlackMs = 1000;

// Disconnects a connection whose activation is under way (on a thread of its own, with a
// long wait) once it has gone on for a second and opening() holds; the disconnect must
// take no more than about a second and wake the activation.
void ExpectQuickDisconnectDuringActivation(const PortName& port, const std::function<bool()>& opening) {
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkCirronet(port.c_str(), 5, 0, OnEvent, OnState, &h, ORV_DEFAULT_LINK_TIME_MS, 0),
              ORV_RESULT_OK);
    std::future<int32_t> activation = std::async(std::launch::async, [h] {
        uint16_t address = 0;
        return OrvActivateLink(h, 60000, &address);
    });
    EXPECT_EQ(activation.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    EXPECT_TRUE(testsupport::StallingPortServer::WaitFor(opening, 8000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
    EXPECT_LE(MsSince(start), kSlackMs);
    EXPECT_EQ(activation.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_NE(activation.get(), ORV_RESULT_OK);
}

}  // namespace

// Port servers that stop short of an open: the radio open is cut short by the host's
// time-out and by a disconnect alike.
TEST_F(RadioLink, AnOpenThatAPortServerNeverAnswersEndsWithTheHostsWaitAndWithADisconnect) {
    testsupport::StoppingPortServers servers;
    auto& unanswered = servers.unanswered;
    auto& silent = servers.silent;
    auto& comPortOnly = servers.comPortOnly;
    struct Case {
        const char* name;
        std::wstring path;
        std::function<bool()> opening;  // the open has reached the server's silence
    };
    const Case cases[] = {
        {"handshake never completes", unanswered.Path(), [] { return true; }},
        {"no answer to the Telnet negotiation", silent.Path(), [&] { return silent.Connections() > 0; }},
        {"no setting acknowledged", comPortOnly.Path(), [&] { return comPortOnly.SettingsAsked() > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == unanswered.Path() && !unanswered.Usable()) {
            std::cout << "skipped: this system refuses connections to a full backlog" << std::endl;
            continue;
        }
        const PortName port(c.path.begin(), c.path.end());
        for (const uint32_t wait : {1000u, 2000u}) {
            uint32_t h = 0;
            uint16_t address = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(OrvConnectLinkCirronet(port.c_str(), 5, 0, wait, OnEvent, OnState, &h, &address,
                                             ORV_DEFAULT_LINK_TIME_MS, 0),
                      ORV_RESULT_LINK_DOWN);
            EXPECT_LE(MsSince(start), wait + kSlackMs) << "wait " << wait;
        }
        ExpectQuickDisconnectDuringActivation(port, c.opening);
    }
}

// A module that stops answering in the middle of the command pass the radio makes when
// the carrier comes: the disconnect ends the pass instead of waiting for it.
TEST_F(RadioLink, ADisconnectDuringACommandPassToAModuleThatStoppedAnsweringIsQuick) {
    RadioSim sim({"--carrier", "absent"});
    REQUIRE_RADIO_SIM(sim);
    bool armed = false;
    ExpectQuickDisconnectDuringActivation(ToPortName(sim.Url()), [&] {
        // Configured and back in data mode: the module goes quiet, then the far radio comes.
        const std::string status = sim.Command("status");
        if (!armed) {
            if (status.find("data mode") == std::string::npos || status.find(" 0 commands") != std::string::npos)
                return false;
            armed = sim.Command("silent on").rfind("ok", 0) == 0 && sim.Command("carrier on").rfind("ok", 0) == 0;
            return false;
        }
        return status.find("command mode") != std::string::npos;  // the pass has begun
    });
}

// A switch away from a radio whose open never got an answer does not wait for that open.
TEST_F(RadioLink, ASwitchAwayFromARadioWhoseOpenGetsNoAnswerIsQuick) {
    testsupport::UnansweredListener unanswered;
    if (!unanswered.Usable()) GTEST_SKIP() << "this system refuses connections to a full backlog";
    Sim tcp;
    REQUIRE_SIM(tcp);
    uint32_t h = 0;
    uint16_t address = 0;
    ASSERT_EQ(OrvCreateLinkTcp(tcp.Host(), tcp.TcpPort(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
    m_handles.push_back(h);
    ASSERT_EQ(OrvActivateLink(h, kWait, &address), ORV_RESULT_OK);

    const std::wstring path = unanswered.Path();
    const PortName port(path.begin(), path.end());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SwitchLinkToCirronet(h, port.c_str(), 5, 0, 1000, 9000, 0), ORV_RESULT_LINK_DOWN);
    EXPECT_LE(MsSince(start), 1000 + kSlackMs);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(SwitchLinkToTcp(h, tcp.Host(), tcp.TcpPort(), kWait, 9000), ORV_RESULT_OK);
    EXPECT_LT(MsSince(start), static_cast<int64_t>(kWait));
}
