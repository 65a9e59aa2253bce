#include "wire/FiHeader.h"
#include "wire/GenericError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Bytes.h"

using OrvProtocol::FiHeader;
using OrvProtocol::GenericError;

using testsupport::Bytes;
using testsupport::StreamFailure;
using testsupport::StreamOf;
using testsupport::UsedBytes;

TEST(FiHeader, WireBytesBothWays) {
    const struct {
        FiHeader header;
        Bytes bytes;
    } cases[] = {
        {[] {
             FiHeader h;
             h.interfaceId = 1;
             h.messageType = 1;
             h.messageId = 7;
             h.timeout = 5;
             return h;
         }(),
         {0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {[] {
             FiHeader h;
             h.interfaceId = 0xFE;
             h.messageType = 2;
             h.messageId = 0x80;
             h.timeout = 0x1234;
             h.handler = 9;
             h.result = 9;
             h.offset = 3;
             return h;
         }(),
         {0xFE, 0x02, 0x80, 0x34, 0x12, 0x09, 0x09, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::Hex(c.bytes));
        TopStream out(16);
        c.header.WriteBinaryStream(out);
        EXPECT_EQ(UsedBytes(out), c.bytes);

        TopStream in = StreamOf(c.bytes);
        FiHeader parsed;
        parsed.ParseBinaryStream(in);
        EXPECT_EQ(in.GetPos(), 8u);
        EXPECT_EQ(parsed.interfaceId, c.header.interfaceId);
        EXPECT_EQ(parsed.messageType, c.header.messageType);
        EXPECT_EQ(parsed.messageId, c.header.messageId);
        EXPECT_EQ(parsed.timeout, c.header.timeout);
        EXPECT_EQ(parsed.handler, c.header.handler);
        EXPECT_EQ(parsed.result, c.header.result);
        EXPECT_EQ(parsed.offset, c.header.offset);
    }
}

// The wide fields carry only their low byte.
TEST(FiHeader, WideFieldsWriteTheirLowByte) {
    FiHeader h;
    h.messageType = 0x102;
    h.result = 0x305;
    TopStream out(8);
    h.WriteBinaryStream(out);
    EXPECT_EQ(UsedBytes(out), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}));
}

TEST(FiHeader, SevenBytesFailAtTheOffsetByte) {
    TopStream in = StreamOf({0x01, 0x02, 0x07, 0x05, 0x00, 0x03, 0x04});
    FiHeader h;
    h.offset = 99;
    EXPECT_EQ(StreamFailure([&] { h.ParseBinaryStream(in); }), "TopStream::Read() buffer overflow.");
    EXPECT_EQ(h.result, 4u);  // read before the failure
    EXPECT_EQ(h.offset, 99);
    EXPECT_EQ(in.GetPos(), 7u);
}

TEST(GenericError, UnidentifiedClientBytes) {
    const std::string text = "Unidentified client, access denied";
    ASSERT_EQ(text, OrvProtocol::kUnidentifiedClientText);
    ASSERT_EQ(text.size(), 34u);

    GenericError e(OrvProtocol::GenericErrorCode::UnidentifiedClient, text);
    TopStream out(64);
    e.WriteBinaryStream(out);

    Bytes expected = {0x0F, 0x22, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(UsedBytes(out), expected);

    out.SetPos(0);
    GenericError parsed;
    parsed.ParseBinaryStream(out);
    EXPECT_EQ(parsed.code, 15);
    EXPECT_EQ(static_cast<const std::string&>(parsed.message), text);
    EXPECT_EQ(out.GetPos(), out.GetUsedSize());
}

TEST(GenericError, EmptyMessageAndTruncation) {
    GenericError offsetError(OrvProtocol::GenericErrorCode::OffsetTooLarge, "");
    TopStream out(8);
    offsetError.WriteBinaryStream(out);
    EXPECT_EQ(UsedBytes(out), (Bytes{0x13, 0x00, 0x00, 0x00, 0x00}));

    for (const Bytes& truncated : {Bytes{}, Bytes{0x13}, Bytes{0x13, 0x00, 0x00, 0x00}}) {
        TopStream in = StreamOf(truncated);
        GenericError e;
        EXPECT_EQ(StreamFailure([&] { e.ParseBinaryStream(in); }), "TopStream::Read() buffer overflow.")
            << truncated.size();
    }

    TopStream tooSmall(4);
    EXPECT_EQ(StreamFailure([&] { offsetError.WriteBinaryStream(tooSmall); }), "TopStream::Write() buffer overflow.");
}

TEST(FiNames, MessageTypes) {
    const struct {
        uint32_t value;
        const wchar_t* name;
    } cases[] = {{0, L"None"},    {1, L"Request"}, {2, L"Response"}, {3, L"D-Event"},
                 {4, L"C-Event"}, {5, L"Unknown"}, {7, L"Unknown"},  {0xFFFFFFFF, L"Unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(OrvProtocol::GetMessageTypeName(c.value), c.name) << c.value;
}

TEST(FiNames, Results) {
    const struct {
        uint32_t value;
        const wchar_t* name;
    } cases[] = {{0, L"Ok"},
                 {1, L"Failed"},
                 {2, L"Busy"},
                 {3, L"Aborted"},
                 {4, L"TimeOut"},
                 {5, L"ProtocolError"},
                 {6, L"HardwareError"},
                 {7, L"RuntimeError"},
                 {8, L"PermanentHardwareError"},
                 {9, L"CriticialExepctionError"},
                 {10, L"ClientSoftwareError"},
                 {11, L"Unknown"},
                 {13, L"Unknown"},
                 {0xFFFFFFFF, L"Unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(OrvProtocol::GetResultName(c.value), c.name) << c.value;
}

TEST(FiHeader, TypeIds) {
    EXPECT_EQ(FiHeader().GetTypeId(), 44514);
    EXPECT_EQ(GenericError().GetTypeId(), 56178);
}
