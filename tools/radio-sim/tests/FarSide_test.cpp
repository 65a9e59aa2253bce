// The instrument behind the far radio, driven over the RFC 2217 port by a client written
// here byte by byte: telnet COM-PORT set-up, then stuffed radio frames both ways. It proves
// the far side without the library's radio link.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "RadioFraming.h"
#include "RadioModuleSim.h"
#include "Rfc2217Server.h"
#include "platform/Socket.h"
#include "platform/common/Rfc2217Telnet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using radiosim::Append;
namespace rfc = platform::rfc2217;

// Low byte first, and bits above 16 are dropped: 0x1234 goes out as 34 12. Put32 relies on this
// for the order of its halves.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// Reads back what Put16 wrote. The bounds-checked at() makes a frame that is too short throw,
// which fails the test instead of reading past the end.
uint32_t Get16(const Bytes& b, size_t at) {
    return b.at(at) | (uint32_t{b.at(at + 1)} << 8);
}
uint32_t Get32(const Bytes& b, size_t at) {
    return Get16(b, at) | (Get16(b, at + 2) << 16);
}

// The client's frames, stuffed here on their own so the far side's parser is checked
// against a second hand.
Bytes Air(const Bytes& frame) {
    // Only a leading flag is written and no closing one, so the receiver has to find the end of
    // the frame from the size field in its header.
    Bytes out{0x7E};
    for (uint8_t b : frame) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            // A byte equal to the flag or the escape is sent as 7D and the byte XOR 0x20, so 7E
            // becomes 7D 5E and 7D becomes 7D 5D. A raw 7E on the air can then only be a frame
            // start.
            out.push_back(static_cast<uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// 4-byte frame header: marker bytes below version 3, the counter at version 3.
Bytes FrameHeader(uint8_t version, uint16_t counter, uint8_t kindByte) {
    if (version < 3) return {0x4D, 0x53, kindByte, version};
    return {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8), kindByte, version};
}

// Builds a control message of 14 header bytes plus body behind the 4-byte frame header. In the
// finished frame the code is at index 4, the size at 10, the checksum at 14 and the body at 18,
// which are the offsets the tests read.
Bytes Control(uint8_t version, uint16_t counter, uint8_t code, const Bytes& body) {
    Bytes p{code, 0, 0, 0, 0, 0};
    Put16(p, static_cast<uint32_t>(14 + body.size()));
    Put16(p, 0);
    Put32(p, 0);
    Append(p, body);
    // The checksum adds up every packet byte except its own four at 10 to 13, then goes there low
    // byte first. For Greet(0) the code 6 and the size 18 are the only bytes that are not zero, so
    // the sum is 24.
    uint32_t sum = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (i < 10 || i > 13) sum += p[i];
    for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(sum >> (8 * i));
    Bytes f = FrameHeader(version, counter, 0x01);
    Append(f, p);
    return f;
}

// An ORV packet with checksum method 1 behind a version-3 frame header with the tag.
Bytes Orv(uint16_t counter, uint8_t tag, uint8_t type, uint16_t to, uint16_t from, uint16_t number, const Bytes& body) {
    Bytes p{0x01, type};
    Put16(p, to);
    Put16(p, from);
    Put16(p, static_cast<uint32_t>(14 + body.size()));
    Put16(p, number);
    Put32(p, 0);
    Append(p, body);
    // Only type 0 packets get a checksum. Other types, such as the router messages sent as type 1,
    // keep the four zero bytes.
    if (type == 0) {
        uint32_t sum = 0;
        for (size_t i = 0; i < p.size(); ++i)
            if (i < 10 || i > 13) sum += p[i];
        for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    // The tag sits in the high half of the kind byte and 4 in the low half, so tag 2 gives 0x24.
    // The tests find the same byte at index 2 of the answers.
    Bytes f = FrameHeader(3, counter, static_cast<uint8_t>((tag << 4) | 4));
    Append(f, p);
    return f;
}

// Received bytes pass through two layers: Pump hands them to the telnet parser, which calls back
// into onData for payload and onSubnegotiation for modem state. onData feeds the radio parser,
// which queues whole frames in m_frames. Nothing is read in the background, so frames and modem
// state only move on while NextFrame or WaitCarrier is waiting.
class Client final : public rfc::TelnetSink {
public:
    explicit Client(uint16_t port) {
        platform::socketStartup();
        m_socket = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        // 0x7F000001 is 127.0.0.1. The result is kept for Connected() because a constructor has no
        // return value to report it with.
        m_connected = platform::connectSocket(m_socket, platform::SocketAddress::ipv4(0x7F000001u, port)) == 0;
        std::string hello = rfc::negotiation(rfc::kWill, rfc::kOptionComPort);
        hello += rfc::comPortBaudRate(rfc::kSetBaudRate, 230400);
        Send(hello);
    }
    ~Client() override {
        platform::closeSocket(m_socket);
        platform::socketCleanup();
    }
    bool Connected() const { return m_connected; }

    void Send(const std::string& raw) { platform::sendSocket(m_socket, raw.data(), static_cast<int>(raw.size())); }
    void SendFrame(const Bytes& frame) {
        std::string out;
        const Bytes air = Air(frame);
        // Telnet escaping goes on last, around the already stuffed frame, since the receiving side
        // takes the telnet layer off first. Without it a 0xFF in the frame would be read as the
        // start of a telnet command.
        rfc::appendEscaped(out, air.data(), air.size());
        Send(out);
    }

    // The next frame from the far side, or an empty one after the time.
    Bytes NextFrame(uint32_t timeoutMs = 2000) {
        // The deadline is fixed once and the remaining time worked out again on each pass, so data
        // arriving in small pieces can't stretch the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_frames.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Pump reports success for any bytes received, even when they complete no frame, so
            // the loop tests the queue again. A closed connection ends the wait early with an
            // empty frame, just as a timeout does.
            if (left.count() <= 0 || !Pump(static_cast<uint32_t>(left.count()))) return {};
        }
        Bytes f = m_frames.front();
        // One read can complete several frames, so the rest stay queued in order of arrival for
        // the next call.
        m_frames.erase(m_frames.begin());
        return f;
    }
    // The next frame that is not a ping.
    Bytes NextNonPing(uint32_t timeoutMs = 2000) {
        for (;;) {
            Bytes f = NextFrame(timeoutMs);
            // A ping is a control frame (low half of the kind byte is 1) with code 0x3F. The empty
            // check has to come first because the other two index into the frame. The timeout
            // starts afresh for each frame, so skipped pings lengthen the total wait.
            if (f.empty() || (f[2] & 0x0F) != 1 || f[4] != 0x3F) return f;
        }
    }
    // Waits for a modem state with or without carrier detect.
    bool WaitCarrier(bool present, uint32_t timeoutMs = 2000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // While m_modem is negative no state has arrived, so even waiting for an absent carrier
        // needs a real notification. A state received earlier that already matches returns at
        // once.
        while (m_modem < 0 || ((m_modem & rfc::kModemCd) != 0) != present) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Pump(static_cast<uint32_t>(left.count()))) return false;
        }
        return true;
    }

    void onData(const uint8_t* data, size_t length) override { m_parser.Feed(data, length, m_frames); }
    void onNegotiation(uint8_t, uint8_t) override {}
    void onSubnegotiation(uint8_t option, const uint8_t* p, size_t length) override {
        // Commands from the server carry the client's code plus kServerOffset. Only the latest
        // modem state is kept, so a short change between two calls can go unseen.
        if (option == rfc::kOptionComPort && length == 2 && p[0] == rfc::kServerOffset + rfc::kNotifyModemState)
            m_modem = p[1];
    }

private:
    bool Pump(uint32_t timeoutMs) {
        // Anything but 1 counts as nothing to read, so a timeout and an error look the same to the
        // callers.
        if (platform::waitReadable(m_socket, timeoutMs) != 1) return false;
        uint8_t buffer[4096];
        const int n = platform::recvSocket(m_socket, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_telnet.feed(buffer, static_cast<size_t>(n), *this);
        return true;
    }

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    bool m_connected = false;
    rfc::TelnetParser m_telnet;
    radiosim::FrameParser m_parser;  // pinned by the framing test's exact bytes
    std::vector<Bytes> m_frames;
    int m_modem = -1;
};

struct Log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
        changed.notify_all();
    }
    bool WaitFor(const std::string& prefix, uint32_t timeoutMs = 2000) {
        std::unique_lock<std::mutex> g(lock);
        // The predicate runs before the first sleep and searches all lines so far, so a line
        // logged before the call counts too. Lines are never removed: an earlier match from the
        // same test also satisfies a later wait.
        return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : lines)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
};

struct FarSide : ::testing::Test {
    radiosim::ModuleConfig Config(uint32_t local, uint32_t remote, uint32_t lost) {
        radiosim::ModuleConfig c;
        c.farSide = radiosim::FarSide::Instrument;
        c.instrument.name = "FAR-STATION";
        c.instrument.session = 77;
        c.instrument.local = local;
        c.instrument.remote = remote;
        c.instrument.lost = lost;
        // The callback holds a pointer to the fixture. That is sound because each module is a
        // local of the test body and is destroyed before the fixture and its log.
        c.log = [this](const std::string& line) { log.Add(line); };
        return c;
    }

    Bytes Greet(uint32_t token) {
        Bytes body;
        Put32(body, token);
        return Control(0, 0, 6, body);
    }

    // Greet, WhoAreYou, Negotiate, Agree; returns the Agree's token.
    uint32_t Handshake(Client& client, uint32_t offerLocal = 30000) {
        client.SendFrame(Greet(0));
        const Bytes who = client.NextNonPing();
        EXPECT_GE(who.size(), 18u);
        if (who.size() < 18) return 0;
        EXPECT_EQ(Bytes(who.begin(), who.begin() + 4), (Bytes{0x4D, 0x53, 0x01, 0x00}));
        EXPECT_EQ(who[4], 1);  // WhoAreYou
        Bytes body;
        Put32(body, offerLocal);
        Put32(body, 30000);
        Put32(body, 100);
        Put32(body, 0);  // no extra bytes
        body.push_back(3);
        client.SendFrame(Control(3, 0, 3, body));
        const Bytes agree = client.NextNonPing();
        EXPECT_GE(agree.size(), 18u + 20u);
        if (agree.size() < 38) return 0;
        EXPECT_EQ(Bytes(agree.begin(), agree.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x03}));  // counter 0, version 3
        EXPECT_EQ(agree[4], 4);
        // The body of the Agree holds local, remote, lost and the extra byte count, 16 bytes in
        // all, and then the token. This offset holds only because no extra bytes were offered; two
        // of them would move the token to 36.
        return Get32(agree, 18 + 16);
    }

    Log log;
};

TEST_F(FarSide, HandshakeRoutersPerIndexAndRequests) {
    radiosim::RadioModuleSim module(Config(30000, 30000, 2000));
    radiosim::Rfc2217Server server(module);
    ASSERT_TRUE(server.Start(0));
    Client client(server.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WaitCarrier(true)) << "no modem state when the COM-PORT option started";

    client.SendFrame(Greet(0));
    const Bytes who = client.NextNonPing();
    ASSERT_GE(who.size(), 18u);
    EXPECT_EQ(who[4], 1);
    // The WhoAreYou body starts at 18 with the session, has the name length at 26 and the name
    // from 30. The 11 letters of FAR-STATION therefore end at index 40.
    EXPECT_EQ(Get32(who, 18), 77u);  // session id
    ASSERT_EQ(Get32(who, 26), 11u);
    EXPECT_EQ(std::string(who.begin() + 30, who.begin() + 41), "FAR-STATION");
    EXPECT_EQ(who.back(), 3);  // highest version offered

    Bytes body;
    Put32(body, 9000);
    Put32(body, 40000);
    Put32(body, 5000);
    Put32(body, 2);
    body.push_back(0x7E);  // extra bytes are carried back, escapes and all
    body.push_back(0x7D);
    body.push_back(3);
    client.SendFrame(Control(3, 0, 3, body));
    const Bytes agree = client.NextNonPing();
    // 18 header bytes, three timing values, the extra count, the two extra bytes and the token
    // make 40.
    ASSERT_EQ(agree.size(), 18u + 12 + 4 + 2 + 4);
    EXPECT_EQ(agree[4], 4);
    EXPECT_EQ(Get32(agree, 18), 9000u);   // the smaller local
    EXPECT_EQ(Get32(agree, 22), 30000u);  // the smaller remote
    EXPECT_EQ(Get32(agree, 26), 5000u);   // the larger lost
    EXPECT_EQ(Get32(agree, 30), 2u);
    EXPECT_EQ(agree[34], 0x7E);
    EXPECT_EQ(agree[35], 0x7D);
    EXPECT_NE(Get32(agree, 36), 0u);
    EXPECT_TRUE(log.WaitFor("link up"));

    // AddToRouterTable from indexes 1 and 2: each answered on its own tag, distinct addresses.
    const Bytes add{1, 0, 0, 0};
    // Frame counters go on from the Negotiate, which used 0. Both requests leave before any answer
    // is read, so the loop below also checks that the acknowledgements come in the order sent.
    client.SendFrame(Orv(1, 1, 1, 0, 0, 0, add));
    client.SendFrame(Orv(2, 2, 1, 0, 0, 0, add));
    for (uint8_t index : {1, 2}) {
        const Bytes ack = client.NextNonPing();
        ASSERT_EQ(ack.size(), 4u + 18);
        EXPECT_EQ(ack[2], (index << 4) | 4) << "index " << int{index};
        EXPECT_EQ(ack[5], 1);       // router message
        EXPECT_EQ(ack[4 + 14], 2);  // acknowledgement
        // Addresses are 16 plus the index here: 17 for index 1 and 18 for index 2. The request
        // below uses 18 as its sender for this reason.
        EXPECT_EQ(Get16(ack, 4 + 15), 16u + index);
        EXPECT_EQ(Get16(ack, 4 + 2), 16u + index);  // addressed to the new address
    }
    EXPECT_TRUE(log.WaitFor("index 2 registered address 18"));
    EXPECT_EQ(module.Instrument().Routers(), "0=- 1=17 2=18 3=- 4=- 5=- 6=-");

    // A request from index 2 with flag and escape bytes in its body.
    const Bytes request{0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x7D, 0x00};
    client.SendFrame(Orv(3, 2, 0, 5, 18, 1, request));
    const Bytes response = client.NextNonPing();
    ASSERT_EQ(response.size(), 4u + 14 + request.size());
    EXPECT_EQ(response[2], 0x24);
    EXPECT_EQ(Get16(response, 4 + 2), 18u);  // to the client
    EXPECT_EQ(Get16(response, 4 + 4), 5u);   // from the device
    EXPECT_EQ(Get16(response, 4 + 8), 1u);   // numbered, as the request was
    uint32_t sum = 0;
    // The sum is worked out again over the packet, which starts at frame index 4, leaving out the
    // checksum bytes at frame indexes 14 to 17.
    for (size_t i = 4; i < response.size(); ++i)
        if (i - 4 < 10 || i - 4 > 13) sum += response[i];
    EXPECT_EQ(Get32(response, 4 + 10), sum);
    Bytes expected = request;
    expected[1] = 2;  // Response
    EXPECT_EQ(Bytes(response.begin() + 18, response.end()), expected);

    // A D-Event goes to the index it is for.
    EXPECT_TRUE(module.Instrument().SendEvent(1, 9, 4, {0xAB}));
    const Bytes event = client.NextNonPing();
    ASSERT_EQ(event.size(), 4u + 14 + 9);
    EXPECT_EQ(event[2], 0x14);
    EXPECT_EQ(Get16(event, 4 + 2), 17u);
    EXPECT_EQ(event[18], 9);
    EXPECT_EQ(event[19], 3);
    EXPECT_FALSE(module.Instrument().SendEvent(3, 9, 4, {})) << "index 3 never registered";
}

TEST_F(FarSide, CarrierGatesTheAirAndATokenResumes) {
    radiosim::RadioModuleSim module(Config(30000, 30000, 2000));
    radiosim::Rfc2217Server server(module);
    ASSERT_TRUE(server.Start(0));
    Client client(server.Port());
    ASSERT_TRUE(client.WaitCarrier(true));
    const uint32_t token = Handshake(client);
    ASSERT_NE(token, 0u);

    module.SetCarrier(radiosim::CarrierMode::Absent, 0);
    // Waits until the client has seen the carrier drop, so that the Greet below is surely sent
    // after the change.
    ASSERT_TRUE(client.WaitCarrier(false));
    EXPECT_TRUE(log.WaitFor("link down (carrier lost)"));
    client.SendFrame(Greet(token));
    // NextFrame is used and not NextNonPing, so a ping getting through would fail the check as
    // well.
    EXPECT_TRUE(client.NextFrame(150).empty()) << "an answer came across without a carrier";

    module.SetCarrier(radiosim::CarrierMode::Present, 0);
    ASSERT_TRUE(client.WaitCarrier(true));
    client.SendFrame(Greet(token));
    const Bytes agree = client.NextNonPing();
    ASSERT_GE(agree.size(), 38u);
    EXPECT_EQ(agree[4], 4) << "the known token brings the link back with Agree";
    EXPECT_EQ(Get32(agree, 18 + 16), token);
    EXPECT_TRUE(log.WaitFor("greet token"));

    // A reboot forgets the token: the same Greet now meets a WhoAreYou with a new session.
    module.Instrument().Reboot(0);
    client.SendFrame(Greet(token));
    const Bytes who = client.NextNonPing();
    ASSERT_GE(who.size(), 22u);
    EXPECT_EQ(who[4], 1);
    // The session was configured as 77, and the reboot moves it on by one.
    EXPECT_EQ(Get32(who, 18), 78u);
}

TEST_F(FarSide, PingsAndSilence) {
    radiosim::RadioModuleSim module(Config(50, 100, 100));
    radiosim::Rfc2217Server server(module);
    ASSERT_TRUE(server.Start(0));
    Client client(server.Port());
    ASSERT_TRUE(client.WaitCarrier(true));
    // The smaller local and remote and the larger lost win, so 50, 30000 and 100 offered against
    // 50, 100 and 100 settle on 50, 100 and 100. Silence is then noticed after about 200 ms, well
    // inside the 1500 ms wait below.
    ASSERT_NE(Handshake(client, 50), 0u);
    const Bytes ping = client.NextFrame(500);
    // A ping is headers only: 4 bytes of frame header and 14 of control header.
    ASSERT_EQ(ping.size(), 18u);
    EXPECT_EQ(ping[4], 0x3F);
    // Nothing from the client for remote + lost: the instrument gives the link up.
    EXPECT_TRUE(log.WaitFor("link down (silence", 1500));
}

TEST_F(FarSide, BadFramesAreSkipped) {
    radiosim::RadioModuleSim module(Config(30000, 30000, 2000));
    radiosim::Rfc2217Server server(module);
    ASSERT_TRUE(server.Start(0));
    Client client(server.Port());
    ASSERT_TRUE(client.WaitCarrier(true));
    // Garbage, a wrong marker, and a control message with a wrong checksum: none answered.
    client.Send(std::string("\x55\x55", 2));
    Bytes wrongMarker = Greet(0);
    wrongMarker[1] = 0x54;
    client.SendFrame(wrongMarker);
    Bytes wrongSum = Greet(0);
    // Index 14 is the low byte of the checksum. Flipping its lowest bit turns the right sum of 24
    // into 25.
    wrongSum[4 + 10] ^= 1;
    client.SendFrame(wrongSum);
    client.SendFrame(Greet(0));  // the only one that counts
    const Bytes who = client.NextFrame();
    ASSERT_GE(who.size(), 18u);
    EXPECT_EQ(who[4], 1);
    // One answer and then silence shows that neither bad frame was answered; otherwise a second
    // WhoAreYou would be waiting here.
    EXPECT_TRUE(client.NextFrame(100).empty());
    // The counters are read only after the good Greet was answered. It was sent last on the same
    // stream, so the bad input before it has been through the parser by then.
    const std::string status = module.Instrument().Status();
    EXPECT_NE(status.find("rejected=1"), std::string::npos) << status;
    EXPECT_NE(status.find("skipped=2"), std::string::npos) << status;
}

}  // namespace
