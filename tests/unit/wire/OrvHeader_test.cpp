#include "wire/OrvHeader.h"
#include "wire/RouterMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Bytes.h"

using OrvProtocol::OrvHeader;

using testsupport::Bytes;
using testsupport::StreamFailure;
using testsupport::StreamOf;
using testsupport::UsedBytes;

namespace {

const Bytes kPayload = {0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00};

OrvHeader exampleHeader(uint8_t version) {
    OrvHeader h;
    h.version = version;
    h.type = 0;
    h.to = 5;
    h.from = 16;
    h.size = 22;
    h.counter = 1;
    return h;
}

}  // namespace

struct ChecksumCase {
    uint8_t version;
    uint32_t checksum;
    Bytes packet;
};

class OrvHeaderChecksum : public ::testing::TestWithParam<ChecksumCase> {};

// A sender puts the header in front of a payload that is already written behind offset 14.
TEST_P(OrvHeaderChecksum, WrittenPacketMatchesBytes) {
    const ChecksumCase& c = GetParam();
    TopStream packet(64);
    packet.SetPos(OrvHeader::kSize);
    packet.Write(kPayload.data(), static_cast<uint32_t>(kPayload.size()));
    packet.SetPos(17);

    OrvHeader header = exampleHeader(c.version);
    header.checksum = 0xDEADBEEF;  // whatever it held before is replaced
    EXPECT_TRUE(OrvProtocol::WriteHeaderWithChecksum(header, packet));

    EXPECT_EQ(header.checksum, c.checksum);
    EXPECT_EQ(UsedBytes(packet), c.packet);
    EXPECT_EQ(packet.GetPos(), 17u);
    EXPECT_EQ(packet.GetUsedSize(), 22u);

    OrvHeader parsed;
    packet.SetPos(0);
    parsed.ParseBinaryStream(packet);
    EXPECT_EQ(parsed.checksum, c.checksum);
    EXPECT_TRUE(OrvProtocol::VerifyChecksum(parsed, packet));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, OrvHeaderChecksum,
    ::testing::Values(
        // method 1: header bytes 0..9 and the payload
        ChecksumCase{0x01, 0x3B, {0x01, 0x00, 0x05, 0x00, 0x10, 0x00, 0x16, 0x00, 0x01, 0x00, 0x3B,
                                  0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00}},
        // method 0: payload only
        ChecksumCase{0x00, 0x0E, {0x00, 0x00, 0x05, 0x00, 0x10, 0x00, 0x16, 0x00, 0x01, 0x00, 0x0E,
                                  0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00}},
        // silent flag on method 1: the flag byte is summed too
        ChecksumCase{0x81, 0xBB, {0x81, 0x00, 0x05, 0x00, 0x10, 0x00, 0x16, 0x00, 0x01, 0x00, 0xBB,
                                  0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00}},
        // version 1 with flag 2 is method 3: no checksum
        ChecksumCase{0x03, 0x00, {0x03, 0x00, 0x05, 0x00, 0x10, 0x00, 0x16, 0x00, 0x01, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00}}));

TEST(OrvHeader, HeaderOnlyPacket) {
    TopStream packet =
        StreamOf({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xF0, 0xF1, 0xF2, 0xF3}, 64);
    EXPECT_EQ(OrvProtocol::ComputeChecksum(0, packet), 0u);
    EXPECT_EQ(OrvProtocol::ComputeChecksum(1, packet), 55u);  // 1 + ... + 10
    EXPECT_EQ(OrvProtocol::ComputeChecksum(2, packet), 0u);
}

TEST(OrvHeader, ChecksumCoversEveryByteButTheChecksumField) {
    TopStream packet = StreamOf({0x01, 0x00, 0x05, 0x00, 0x10, 0x00, 0x16, 0x00, 0x01, 0x00, 0x3B,
                                 0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00},
                                64);
    const uint32_t original = OrvProtocol::ComputeChecksum(1, packet);
    for (uint32_t i = 0; i < packet.GetUsedSize(); ++i) {
        packet.GetBuffer()[i] ^= 0x40;
        const bool inChecksumField = i >= 10 && i < 14;
        EXPECT_EQ(OrvProtocol::ComputeChecksum(1, packet) == original, inChecksumField) << "byte " << i;
        packet.GetBuffer()[i] ^= 0x40;
    }
}

// Bytes beyond the used size (left over in a reused stream) never count.
TEST(OrvHeader, ChecksumStopsAtUsedSize) {
    TopStream packet = StreamOf(Bytes(20, 0x11), 64);
    packet.SetUsedSize(5);
    EXPECT_EQ(OrvProtocol::ComputeChecksum(1, packet), 5u * 0x11);
    EXPECT_EQ(OrvProtocol::ComputeChecksum(0, packet), 0u);
    packet.SetUsedSize(16);
    EXPECT_EQ(OrvProtocol::ComputeChecksum(0, packet), 2u * 0x11);
}

TEST(OrvHeader, VerifyChecksum) {
    TopStream packet(64);
    packet.SetPos(OrvHeader::kSize);
    packet.Write(kPayload.data(), static_cast<uint32_t>(kPayload.size()));
    OrvHeader header = exampleHeader(0x01);
    OrvProtocol::WriteHeaderWithChecksum(header, packet);
    EXPECT_TRUE(OrvProtocol::VerifyChecksum(header, packet));

    packet.GetBuffer()[16] ^= 1;
    EXPECT_FALSE(OrvProtocol::VerifyChecksum(header, packet));

    // An unknown method computes 0: it matches only a zero checksum.
    OrvHeader unknown = exampleHeader(0x02);
    unknown.checksum = 0x3B;
    EXPECT_FALSE(OrvProtocol::VerifyChecksum(unknown, packet));
    unknown.checksum = 0;
    EXPECT_TRUE(OrvProtocol::VerifyChecksum(unknown, packet));
}

TEST(OrvHeader, ParseFieldsAndTruncation) {
    TopStream packet =
        StreamOf({0x91, 0x01, 0x34, 0x12, 0x78, 0x56, 0x12, 0x00, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}, 64);
    OrvHeader h;
    h.ParseBinaryStream(packet);
    EXPECT_EQ(h.version, 0x91);
    EXPECT_EQ(h.Method(), 1);
    EXPECT_EQ(h.type, 1u);
    EXPECT_TRUE(h.IsRouterMessage());
    EXPECT_EQ(h.to, 0x1234);
    EXPECT_EQ(h.from, 0x5678);
    EXPECT_EQ(h.size, 18);
    EXPECT_EQ(h.counter, 0xFFFF);
    EXPECT_EQ(h.checksum, 0x01020304u);
    EXPECT_EQ(packet.GetPos(), 14u);

    // 13 bytes: everything up to the counter is read, then the checksum fails.
    packet.SetUsedSize(13);
    packet.SetPos(0);
    OrvHeader partial;
    partial.checksum = 7;
    EXPECT_EQ(StreamFailure([&] { partial.ParseBinaryStream(packet); }), "TopStream::Read() buffer overflow.");
    EXPECT_EQ(partial.counter, 0xFFFF);
    EXPECT_EQ(partial.checksum, 7u);
}

TEST(OrvHeader, WriteAtCapacityFails) {
    TopStream small(13);
    OrvHeader h;
    EXPECT_EQ(StreamFailure([&] { h.WriteBinaryStream(small); }), "TopStream::Write() buffer overflow.");
    EXPECT_EQ(small.GetUsedSize(), 0u);
}

TEST(OrvHeader, SilentPacket) {
    const struct {
        Bytes bytes;
        bool silent;
    } cases[] = {{{}, false}, {{0x7F}, false}, {{0x01, 0x80}, false}, {{0x80}, true}, {{0xFF, 0x00}, true}};
    for (const auto& c : cases) {
        TopStream s = StreamOf(c.bytes, 64);
        EXPECT_EQ(OrvProtocol::IsSilentPacket(s), c.silent) << testsupport::Hex(c.bytes);
    }
    // Only the used part counts: a stale flag byte of an emptied stream is not silent.
    TopStream emptied = StreamOf({0x80}, 64);
    emptied.SetUsedSize(0);
    EXPECT_FALSE(OrvProtocol::IsSilentPacket(emptied));
}

TEST(OrvHeader, TypeIds) {
    EXPECT_EQ(OrvHeader().GetTypeId(), 5299);
    EXPECT_EQ(OrvProtocol::RouterMessage().GetTypeId(), 62684);
}

TEST(RouterMessage, AddToRouterTablePacket) {
    const struct {
        uint8_t protocolVersion;
        uint16_t localAddress;
        Bytes packet;
    } cases[] = {
        {1,
         0,
         {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        // flags are never sent on router messages, only the low 4 bits of the version
        {0x90,
         0x1234,
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x34, 0x12, 0x00}},
    };
    for (const auto& c : cases) {
        TopStream packet(65535);
        OrvProtocol::WriteAddToRouterTable(packet, c.protocolVersion, c.localAddress);
        EXPECT_EQ(UsedBytes(packet), c.packet);
        EXPECT_EQ(packet.GetPos(), 18u);
    }
}

TEST(RouterMessage, ParseAcknowledgement) {
    TopStream packet = StreamOf(
        {0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x2A, 0x01, 0x00},
        64);
    OrvHeader header;
    header.ParseBinaryStream(packet);
    ASSERT_TRUE(header.IsRouterMessage());
    EXPECT_EQ(header.Method(), 0);  // version byte 0x10: the layer's protocol version becomes 0

    OrvProtocol::RouterMessage message;
    message.ParseBinaryStream(packet);
    EXPECT_EQ(message.routeId, OrvProtocol::RouteId::Acknowledge);
    EXPECT_EQ(message.address, 0x012A);
    EXPECT_EQ(message.subAddress, 0);

    // Written back it gives the same four bytes.
    TopStream out(8);
    message.WriteBinaryStream(out);
    EXPECT_EQ(UsedBytes(out), (Bytes{0x02, 0x2A, 0x01, 0x00}));
}

TEST(RouterMessage, TruncatedMessageFails) {
    for (uint32_t available = 0; available < OrvProtocol::RouterMessage::kSize; ++available) {
        TopStream s = StreamOf({0x02, 0x2A, 0x01, 0x00}, 64);
        s.SetUsedSize(available);
        OrvProtocol::RouterMessage message;
        EXPECT_EQ(StreamFailure([&] { message.ParseBinaryStream(s); }), "TopStream::Read() buffer overflow.")
            << available;
    }
}
