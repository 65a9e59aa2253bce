/*
 * Checks the trace record's byte layout and the helpers that send text to a handler. A record is a
 * 28-byte header, a 32-bit payload length and the payload, which for text is a length-prefixed
 * string. TraceText asks the handler first and builds and delivers the record only on a nonzero
 * answer, whereas TraceTextRecord delivers without asking. The handler records each delivery, so
 * the tests can see the entry used, the answer passed on and the fields of the record.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "serialization/HandleTraceCallback.h"
#include "serialization/TString.h"
#include "serialization/TraceEvent.h"
#include "support/RecordingTraceHandler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns only the bytes written. A record that needs more than 65535 bytes makes this throw.
Bytes serialize(const VondSerializeRoot& record) {
    TopStream s(65535);
    record.WriteBinaryStream(s);
    return Bytes(s.GetBuffer(), s.GetBuffer() + s.GetUsedSize());
}

// Builds the header that FromText should give, with every other field zero. Numbers are low byte
// first: 1003 is 0x03EB and becomes EB 03 at offset 14, and a kind of 0x0110 becomes 10 01 at
// offset 16.
Bytes headerBytes(uint16_t kind) {
    Bytes b(28, 0);
    b[12] = 0x15;  // payload type 21
    b[14] = 0xEB;  // code 1003
    b[15] = 0x03;
    b[16] = static_cast<uint8_t>(kind);
    b[17] = static_cast<uint8_t>(kind >> 8);
    return b;
}

TEST(TraceEvent, TextTraceBytes) {
    struct Case {
        std::string text;
        uint16_t kind;
        Bytes tail;  // after the 28-byte header
    };
    // Two lengths follow each other: the payload's and, inside it, the string's. For "abc" the
    // payload is 4 + 3 = 7 bytes, then comes 3 and the characters. Empty text still has a payload
    // of 4 bytes, its zero length.
    const Case cases[] = {
        {"abc", 0, {0x07, 0, 0, 0, 0x03, 0, 0, 0, 0x61, 0x62, 0x63}},
        {"", 0, {0x04, 0, 0, 0, 0, 0, 0, 0}},
        {"x", 0x0110, {0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x78}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes expected = headerBytes(c.kind);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const auto event = Supervisor::TraceEvent::FromText(c.text, c.kind);
        EXPECT_EQ(serialize(event), expected);
        // The payload stream is sized to fit its text exactly, so nothing can be appended to it.
        EXPECT_EQ(event.m_payload.GetCapacity(), c.text.size() + 4);
        EXPECT_EQ(event.m_payload.GetUsedSize(), c.text.size() + 4);
    }
}

TEST(TraceEvent, ParsesBack) {
    const Bytes bytes = serialize(Supervisor::TraceEvent::FromText("abc", 0));
    // 28 header bytes, 4 for the payload length and 7 of payload.
    ASSERT_EQ(bytes.size(), 39u);
    TopStream s(64);
    s.Write(bytes.data(), 39);
    s.SetPos(0);
    Supervisor::TraceEvent event;
    event.ParseBinaryStream(s);
    EXPECT_EQ(s.GetPos(), 39u);
    EXPECT_EQ(event.m_header.m_payload_type, 21);
    EXPECT_EQ(event.m_header.m_trace_code, 1003);
    EXPECT_EQ(event.m_payload.GetUsedSize(), 7u);
    TStringA text;
    event.m_payload.SetPos(0);
    text.ParseBinaryStream(event.m_payload);
    EXPECT_EQ(text, "abc");
    // Parsing above moved the payload's position to its end, so this also shows that Text does not
    // depend on where the position stands.
    EXPECT_EQ(event.Text(), "abc");
}

TEST(TraceEvent, HeaderKeepsEveryField) {
    CommonTypes::TraceHeader h;
    // The fields together hold the byte values 0x01 to 0x1C, each once, so a swapped, missing or
    // misplaced field changes the expected bytes.
    h.m_header_word = 0x01020304;
    h.m_time = CommonTypes::TSyncTime(0x05060708, 0x090A0B0C);
    h.m_payload_type = 0x0D0E;
    h.m_trace_code = 0x0F10;
    h.m_kind = 0x1112;
    h.m_word18 = 0x1314;
    h.m_byte20 = 0x15;
    h.m_byte21 = 0x16;
    h.m_word22 = 0x1718;
    h.m_dword24 = 0x191A1B1C;
    EXPECT_EQ(h.GetTypeId(), 1040);
    const Bytes bytes = serialize(h);
    EXPECT_EQ(bytes, (Bytes{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x0E, 0x0D,
                            0x10, 0x0F, 0x12, 0x11, 0x14, 0x13, 0x15, 0x16, 0x18, 0x17, 0x1C, 0x1B, 0x1A, 0x19}));
    TopStream s(28);
    s.Write(bytes.data(), 28);
    s.SetPos(0);
    CommonTypes::TraceHeader back;
    back.ParseBinaryStream(s);
    EXPECT_EQ(back, h);
}

TEST(TraceEvent, ConstructionCopiesStream) {
    TopStream payload(16);
    payload.WriteUInt32(0xAABBCCDD);
    // Sets the position apart from the used size of 4, so the copy has to keep each of them.
    payload.SetPos(1);
    CommonTypes::TraceHeader h;
    h.m_kind = 3;
    const Supervisor::TraceEvent event(h, payload);
    EXPECT_EQ(event.m_header, h);
    EXPECT_NE(event.m_payload.GetBuffer(), payload.GetBuffer());
    EXPECT_EQ(event.m_payload.GetCapacity(), 16u);
    EXPECT_EQ(event.m_payload.GetUsedSize(), 4u);
    EXPECT_EQ(event.m_payload.GetPos(), 1u);
    EXPECT_TRUE(event.IsEvent());
    EXPECT_EQ(event.GetChannel(), -1);
    EXPECT_FALSE(event.NeedsResponse());
}

TEST(TraceEvent, RecordTooLongForStream) {
    // Building the event succeeds; the limit strikes on writing. The payload is 65535 + 4 bytes,
    // and with 32 bytes in front the record needs 65571, more than the stream holds.
    const auto event = Supervisor::TraceEvent::FromText(std::string(65535, 'x'), 0);
    TopStream s(65535);
    try {
        event.WriteBinaryStream(s);
        FAIL();
    } catch (const TopStreamException& e) {
        EXPECT_STREQ(e.what(), TopStreamException::kWriteOverflow);
    }
}

TEST(TraceText, AsksThenDeliversThroughTrace) {
    testsupport::RecordingTraceHandler handler;
    // Any nonzero answer means yes, and its value must reach Trace unchanged, so the handler need
    // not be asked again.
    handler.SetEnabledAnswer(7);
    OrvStack::TraceText(&handler, 2, 4, "OrvStack::Thing::Do, detail");
    ASSERT_EQ(handler.Count(), 1u);
    const auto t = handler.Traces()[0];
    EXPECT_EQ(t.via, testsupport::RecordedTrace::Via::Trace);
    EXPECT_EQ(t.enabledResult, 7u);
    EXPECT_EQ(t.level, 2u);
    EXPECT_EQ(t.code, 1003);
    EXPECT_EQ(t.kind, 4);
    EXPECT_EQ(t.text, "OrvStack::Thing::Do, detail");
    EXPECT_EQ(handler.EnabledCalls(), 1u);
}

TEST(TraceText, UnwantedOrNullHandlerBuildsNothing) {
    testsupport::RecordingTraceHandler handler;
    handler.SetEnabledAnswer(0);
    bool built = false;
    // The callable form puts off building the text until the handler has said yes, so a refused
    // trace costs no string work.
    OrvStack::TraceText(&handler, 1, 0, [&] {
        built = true;
        return std::string("text");
    });
    OrvStack::TraceText(&handler, 1, 0, "text");
    EXPECT_FALSE(built);
    EXPECT_EQ(handler.Count(), 0u);
    // The callable and the plain text form each asked once.
    EXPECT_EQ(handler.EnabledCalls(), 2u);

    // With no handler to ask, the callable must not run either; built is still false from above,
    // so the check at the end covers this call.
    OrvStack::TraceText(nullptr, 1, 0, [&] {
        built = true;
        return std::string("text");
    });
    OrvStack::TraceText(nullptr, 1, 0, "text");
    OrvStack::TraceTextRecord(nullptr, 1, 0, "text");
    EXPECT_FALSE(built);
}

TEST(TraceText, DirectDeliveryDoesNotAsk) {
    testsupport::RecordingTraceHandler handler;
    // An answer of 0 would stop TraceText; here it must make no difference.
    handler.SetEnabledAnswer(0);
    OrvStack::TraceTextRecord(&handler, 16, 16, "link text");
    ASSERT_EQ(handler.Count(), 1u);
    const auto t = handler.Traces()[0];
    EXPECT_EQ(t.via, testsupport::RecordedTrace::Via::TraceEventRecord);
    EXPECT_EQ(t.level, 16u);
    EXPECT_EQ(t.code, 1003);
    EXPECT_EQ(t.kind, 16);
    EXPECT_EQ(t.text, "link text");
    EXPECT_EQ(handler.EnabledCalls(), 0u);
}

TEST(TraceText, ConcurrentTracers) {
    testsupport::RecordingTraceHandler handler;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                OrvStack::TraceText(&handler, 1, static_cast<uint16_t>(t), "t" + std::to_string(t));
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(handler.WaitForCount(200, 1000));
    // Four threads with 50 traces each; a lost or doubled delivery would change the sum.
    EXPECT_EQ(handler.Count(), 200u);
    EXPECT_TRUE(handler.Contains("t3"));
}

}  // namespace
