#include "wire/MonitoringMessages.h"
#include "wire/TcpHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Bytes.h"

using namespace OrvProtocol;

using testsupport::Bytes;
using testsupport::StreamFailure;
using testsupport::StreamOf;
using testsupport::UsedBytes;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes frameOf(const TcpHeader& header, const TopStream& payload) {
    TopStream frame(4);
    header.WriteBinaryStream(frame);
    return concat({UsedBytes(frame), UsedBytes(payload)});
}

const Bytes kPingPayload = {0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x4D, 0x00, 0x00, 0x00};

// 30000 / 30000 / 2000 ms, extra bytes 01 02
const Bytes kTimeoutBytes = {0x30, 0x75, 0x00, 0x00, 0x30, 0x75, 0x00, 0x00, 0xD0,
                             0x07, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
// session 7, reserved 9, name "AB", server info "x", value 0x1234, version 3
const Bytes kWhoSession = {0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
const Bytes kWhoName = {0x02, 0x00, 0x00, 0x00, 0x41, 0x42};
const Bytes kWhoText = {0x01, 0x00, 0x00, 0x00, 0x78};
const Bytes kWhoValue = {0x34, 0x12};
const Bytes kWhoVersion = {0x03};

MonitorTimeout exampleTimeouts() {
    MonitorTimeout t(30000, 30000, 2000);
    t.extra = {0x01, 0x02};
    return t;
}

MonitoredWhoAreYou exampleIdentity() {
    MonitoredWhoAreYou w;
    w.sessionId = 7;
    w.reserved = 9;
    w.name = "AB";
    w.serverInfoText = "x";
    w.serverInfoValue = 0x1234;
    w.version = 3;
    return w;
}

}  // namespace

TEST(TcpHeader, PingFrames) {
    TopStream ping(65535);
    BuildControlMessage(ping, MonitorCode::LinkOk, nullptr);
    EXPECT_EQ(UsedBytes(ping), kPingPayload);
    EXPECT_EQ(ping.GetPos(), 14u);

    // counted at version 3 with the counter at 0x0102, marked before negotiation
    EXPECT_EQ(frameOf(TcpHeader(FrameKind::Control, 3, 0, 0x0102), ping),
              concat({{0x02, 0x01, 0x01, 0x03}, kPingPayload}));
    EXPECT_EQ(frameOf(TcpHeader(FrameKind::Control, 0, 0, 0x0102), ping),
              concat({{0x4D, 0x53, 0x01, 0x00}, kPingPayload}));
}

TEST(TcpHeader, KindByteAndFields) {
    const TcpHeader orv(FrameKind::OrvPacket, 3, 0x25, 7);
    EXPECT_EQ(orv.kindByte, 0x54);  // the low 4 bits of package id 0x25 as tag
    EXPECT_EQ(orv.Kind(), FrameKind::OrvPacket);
    EXPECT_EQ(orv.Tag(), 5);
    EXPECT_EQ(orv.Counter(), 7);

    TopStream in = StreamOf({0x34, 0x12, 0xA1, 0x03});
    TcpHeader parsed;
    parsed.ParseBinaryStream(in);
    EXPECT_EQ(parsed.Counter(), 0x1234);
    EXPECT_EQ(parsed.Kind(), 1);
    EXPECT_EQ(parsed.Tag(), 0xA);
    EXPECT_EQ(parsed.version, 3);
    EXPECT_EQ(parsed.GetTypeId(), 29972);

    TopStream shortHeader = StreamOf({0x4D, 0x53, 0x01});
    EXPECT_EQ(StreamFailure([&] { parsed.ParseBinaryStream(shortHeader); }), "TopStream::Read() buffer overflow.");
}

TEST(CheckMonitorHeader, AcceptsAndRejects) {
    const std::string fn = "OrvStack::MonitoredLink::CheckMonitorHeader";
    const struct {
        Bytes header;
        uint16_t expectedBefore;
        bool accepted;
        uint16_t expectedAfter;
        std::string report;
    } cases[] = {
        {{0x4D, 0x53, 0x01, 0x00}, 5, true, 5, ""},
        {{0x4D, 0x53, 0x04, 0x02}, 5, true, 5, ""},
        {{0x4D, 0x54, 0x01, 0x00},
         5,
         false,
         5,
         fn + ": Marker bytes incorrect in protocol version 0. Frame discarded."},
        {{0x00, 0x00, 0x01, 0x01},
         5,
         false,
         5,
         fn + ": Marker bytes incorrect in protocol version 0. Frame discarded."},
        {{0x4D, 0x53, 0x01, 0x04}, 5, false, 5, fn + ": Unsupported protocol version 4"},
        {{0x00, 0x00, 0x01, 0xFF}, 5, false, 5, fn + ": Unsupported protocol version 255"},
        // counted frames: wrap, repeat, equal, forward gaps up to half the range
        {{0x00, 0x00, 0x01, 0x03}, 0xFFFF, true, 0x0001, ""},
        {{0x04, 0x00, 0x01, 0x03}, 5, false, 5, fn + ": Repeated counted frame. Frame discarded. Last: 5 New: 4"},
        {{0x05, 0x00, 0x01, 0x03}, 5, true, 6, ""},
        {{0x04, 0x80, 0x01, 0x03}, 5, true, 0x8005, ""},  // 5 + 0x7FFF
        {{0x05, 0x80, 0x01, 0x03},
         5,
         false,
         5,
         fn + ": Repeated counted frame. Frame discarded. Last: 5 New: 32773"},  // 5 + 0x8000
        {{0xFF, 0xFF, 0x01, 0x03}, 0, false, 0, fn + ": Repeated counted frame. Frame discarded. Last: 0 New: 65535"},
        // marker bytes at version 3 are just a counter
        {{0x4D, 0x53, 0x01, 0x03}, 0, true, 0x534E, ""},
    };
    for (const auto& c : cases) {
        TopStream in = StreamOf(c.header);
        TcpHeader header;
        header.ParseBinaryStream(in);
        uint16_t expected = c.expectedBefore;
        std::string report = "stale";
        EXPECT_EQ(OrvStack::CheckMonitorHeader(header, expected, report), c.accepted)
            << testing::PrintToString(c.header);
        EXPECT_EQ(expected, c.expectedAfter) << testing::PrintToString(c.header);
        EXPECT_EQ(report, c.report);
    }
}

TEST(MonitoringBodies, WireBytes) {
    MonitoredNegotiate negotiate;
    negotiate.timeouts = exampleTimeouts();
    negotiate.version = 3;
    MonitoredAgree agree;
    agree.timeouts = exampleTimeouts();
    agree.token = 0x11223344;
    MonitoredGreet greet;
    greet.token = 0xA0B0C0D0;
    const MonitorTimeout timeouts = exampleTimeouts();
    const MonitoredWhoAreYou identity = exampleIdentity();

    const struct {
        const DeviceValueType* body;
        uint16_t typeId;
        Bytes bytes;
    } cases[] = {
        {&timeouts, 3, kTimeoutBytes},
        {&negotiate, 3, concat({kTimeoutBytes, {0x03}})},
        {&agree, 4, concat({kTimeoutBytes, {0x44, 0x33, 0x22, 0x11}})},
        {&greet, 6, {0xD0, 0xC0, 0xB0, 0xA0}},
        {&identity, 1, concat({kWhoSession, kWhoName, kWhoText, kWhoValue, kWhoVersion})},
    };
    for (const auto& c : cases) {
        TopStream out(128);
        c.body->WriteBinaryStream(out);
        EXPECT_EQ(UsedBytes(out), c.bytes) << c.typeId;
        EXPECT_EQ(c.body->GetTypeId(), c.typeId);
    }
}

// Optional trailing fields may be missing; a record reused for parsing must not keep the
// values of an earlier message.
TEST(MonitoringBodies, OptionalTrailingFields) {
    TopStream noVersion = StreamOf(kTimeoutBytes);
    MonitoredNegotiate negotiate;
    negotiate.version = 3;
    negotiate.ParseBinaryStream(noVersion);
    EXPECT_EQ(negotiate.version, 0);
    EXPECT_EQ(negotiate.timeouts.local, 30000u);
    EXPECT_EQ(negotiate.timeouts.remote, 30000u);
    EXPECT_EQ(negotiate.timeouts.lost, 2000u);
    EXPECT_EQ(negotiate.timeouts.extra, (TArray<unsigned char>{0x01, 0x02}));

    TopStream noToken = StreamOf(kTimeoutBytes);
    MonitoredAgree agree;
    agree.token = 5;
    agree.ParseBinaryStream(noToken);
    EXPECT_EQ(agree.token, 0u);

    TopStream empty = StreamOf({});
    MonitoredGreet greet;
    greet.token = 5;
    greet.ParseBinaryStream(empty);
    EXPECT_EQ(greet.token, 0u);
}

TEST(MonitoringBodies, WhoAreYouTruncatedAfterEachOptionalField) {
    const struct {
        Bytes bytes;
        std::string text;
        uint16_t value;
        uint8_t version;
    } cases[] = {
        {concat({kWhoSession, kWhoName}), "", 0, 0},
        {concat({kWhoSession, kWhoName, kWhoText}), "x", 0, 0},
        {concat({kWhoSession, kWhoName, kWhoText, kWhoValue}), "x", 0x1234, 0},
        {concat({kWhoSession, kWhoName, kWhoText, kWhoValue, kWhoVersion}), "x", 0x1234, 3},
    };
    for (const auto& c : cases) {
        TopStream in = StreamOf(c.bytes);
        MonitoredWhoAreYou w = exampleIdentity();
        w.serverInfoText = "stale";
        w.ParseBinaryStream(in);
        EXPECT_EQ(w.sessionId, 7u);
        EXPECT_EQ(w.reserved, 9u);
        EXPECT_EQ(static_cast<const std::string&>(w.name), "AB");
        EXPECT_EQ(static_cast<const std::string&>(w.serverInfoText), c.text) << c.bytes.size();
        EXPECT_EQ(w.serverInfoValue, c.value) << c.bytes.size();
        EXPECT_EQ(w.version, c.version) << c.bytes.size();
        EXPECT_EQ(in.GetPos(), c.bytes.size());
    }
}

TEST(MonitoringBodies, MissingMandatoryFieldsFail) {
    const struct {
        const char* what;
        Bytes bytes;
        std::function<void(TopStream&)> parse;
    } cases[] = {
        {"identity without name", kWhoSession, [](TopStream& s) { MonitoredWhoAreYou().ParseBinaryStream(s); }},
        {"identity cut in session",
         {0x07, 0x00, 0x00},
         [](TopStream& s) { MonitoredWhoAreYou().ParseBinaryStream(s); }},
        {"identity cut in value", concat({kWhoSession, kWhoName, kWhoText, {0x34}}),
         [](TopStream& s) { MonitoredWhoAreYou().ParseBinaryStream(s); }},
        {"time-outs without extra", Bytes(kTimeoutBytes.begin(), kTimeoutBytes.begin() + 12),
         [](TopStream& s) { MonitorTimeout().ParseBinaryStream(s); }},
        {"time-outs cut in extra bytes", Bytes(kTimeoutBytes.begin(), kTimeoutBytes.end() - 1),
         [](TopStream& s) { MonitorTimeout().ParseBinaryStream(s); }},
        {"agree cut in token", concat({kTimeoutBytes, {0x44, 0x33}}),
         [](TopStream& s) { MonitoredAgree().ParseBinaryStream(s); }},
        {"empty negotiate", {}, [](TopStream& s) { MonitoredNegotiate().ParseBinaryStream(s); }},
    };
    for (const auto& c : cases) {
        TopStream in = StreamOf(c.bytes);
        EXPECT_EQ(StreamFailure([&] { c.parse(in); }), "TopStream::Read() buffer overflow.") << c.what;
    }
}

TEST(ControlMessage, BuiltWithSizeAndChecksum) {
    TopStream message(65535);
    // Leftovers of an earlier, longer message in a pooled stream.
    const Bytes junk(100, 0xEE);
    message.Write(junk.data(), static_cast<uint32_t>(junk.size()));

    const MonitoredWhoAreYou identity = exampleIdentity();
    BuildControlMessage(message, MonitorCode::WhoAreYou, &identity);

    const Bytes body = concat({kWhoSession, kWhoName, kWhoText, kWhoValue, kWhoVersion});
    uint32_t sum = 0x01 + 0x24;
    for (uint8_t b : body) sum += b;
    const Bytes expected = concat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00,
                                    static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), 0x00, 0x00},
                                   body});
    EXPECT_EQ(UsedBytes(message), expected);
    EXPECT_EQ(message.GetPos(), 36u);

    message.SetPos(0);
    OrvHeader header;
    header.ParseBinaryStream(message);
    EXPECT_EQ(header.version, MonitorCode::WhoAreYou);
    EXPECT_EQ(header.size, 36);
    EXPECT_TRUE(CheckControlChecksum(header, message));

    MonitoredWhoAreYou parsed;
    parsed.ParseBinaryStream(message);
    EXPECT_EQ(static_cast<const std::string&>(parsed.name), "AB");
    EXPECT_EQ(parsed.version, 3);
}

TEST(ControlMessage, ChecksumCheck) {
    TopStream message(64);
    const MonitoredGreet greet;
    BuildControlMessage(message, MonitorCode::Greet, &greet);
    message.SetPos(0);
    OrvHeader header;
    header.ParseBinaryStream(message);
    EXPECT_EQ(header.checksum, 0x06u + 0x12u);
    EXPECT_TRUE(CheckControlChecksum(header, message));

    message.GetBuffer()[16] = 0x01;  // body changed
    EXPECT_FALSE(CheckControlChecksum(header, message));

    header.checksum = 0;  // not checked
    EXPECT_TRUE(CheckControlChecksum(header, message));
}

TEST(ControlMessage, StreamWithoutRoomForTheHeader) {
    TopStream tiny(13);
    EXPECT_EQ(StreamFailure([&] { BuildControlMessage(tiny, MonitorCode::LinkOk, nullptr); }),
              "TopStream::SetPos() overflow.");
}

TEST(ControlMessage, CodeNames) {
    const struct {
        uint32_t code;
        const wchar_t* name;
    } cases[] = {{1, L"WhoAreYou"}, {2, L"Goodbye"},   {3, L"Negotiate"},      {4, L"Agree"}, {5, L"InvalidToken"},
                 {6, L"Greet"},     {0x3F, L"LinkOk"}, {0x7F, L"LinkMissing"}, {0, L""},      {7, L""},
                 {0x40, L""},       {0xFF, L""}};
    for (const auto& c : cases) EXPECT_STREQ(GetMonitorCodeName(c.code), c.name) << c.code;
}
