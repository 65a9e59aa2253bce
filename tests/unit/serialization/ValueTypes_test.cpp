/*
 * Checks how strings, blobs, arrays and sync times are written to and parsed from a TopStream.
 * Each value starts at the stream's position and leaves it just behind its own bytes, so values
 * can follow one another without separators. All but TSyncTime begin with a 32-bit length. The
 * failure tests fix what remains after an error: a target that held a value keeps it, but the
 * stream may already have moved past the length prefix or hold part of the output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "serialization/TArray.h"
#include "serialization/TBlob.h"
#include "serialization/TString.h"
#include "serialization/TSyncTime.h"
#include "support/Bytes.h"

using testsupport::Bytes;
using testsupport::StreamOf;
using testsupport::UsedBytes;

namespace {

// Catches std::runtime_error, the base of TopStreamException, so it serves both kinds of error and
// tells them apart by text alone.
void expectError(const std::function<void()>& op, const char* message) {
    try {
        op();
        FAIL() << "expected " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TBlob blobOf(const Bytes& bytes) {
    return TBlob(static_cast<uint32_t>(bytes.size()), bytes.data());
}

// One row of the encoding table: write puts a single value into an empty stream, and expected is
// everything the stream must then hold.
struct Encoding {
    const char* name;
    std::function<void(TopStream&)> write;
    Bytes expected;
};

TEST(ValueTypes, WireEncodings) {
    // The prefix of TStringW counts bytes, not code units, so "abc" gives 6. The prefix of TArray
    // counts elements, which are one byte each here. TSyncTime has a fixed size of 8 bytes and no
    // prefix.
    const std::vector<Encoding> cases = {
        {"TStringA abc", [](TopStream& s) { TStringA("abc").WriteBinaryStream(s); }, {0x03, 0, 0, 0, 0x61, 0x62, 0x63}},
        {"TStringW abc",
         [](TopStream& s) { TStringW(u"abc").WriteBinaryStream(s); },
         {0x06, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}},
        {"TStringW beyond ASCII",
         [](TopStream& s) { TStringW(u"\u20AC").WriteBinaryStream(s); },
         {0x02, 0, 0, 0, 0xAC, 0x20}},
        {"TBlob used size 2",
         [](TopStream& s) {
             // Capacity 8 but used size 2: the used size alone decides the prefix and the bytes
             // written.
             TBlob b(8);
             const uint8_t data[2] = {1, 2};
             b.Write(data, 2);
             b.SetPos(1);  // the position does not matter
             b.WriteBinaryStream(s);
         },
         {0x02, 0, 0, 0, 0x01, 0x02}},
        {"TArray 01 02 03",
         [](TopStream& s) {
             TArray<unsigned char>{1, 2, 3}.WriteBinaryStream(s);
         },
         {0x03, 0, 0, 0, 0x01, 0x02, 0x03}},
        {"TSyncTime 1 2",
         [](TopStream& s) { CommonTypes::TSyncTime(1, 2).WriteBinaryStream(s); },
         {0x01, 0, 0, 0, 0x02, 0, 0, 0}},
        {"empty TStringA", [](TopStream& s) { TStringA().WriteBinaryStream(s); }, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopStream s(64);
        c.write(s);
        EXPECT_EQ(UsedBytes(s), c.expected);
        EXPECT_EQ(s.GetPos(), c.expected.size());
    }
}

TEST(ValueTypes, RoundTrips) {
    // Puts five values back to back, 7 + 8 + 7 + 6 + 8 = 36 bytes. A parser that took one byte too
    // many or too few would spoil the values after it.
    TopStream s(128);
    TStringA("abc").WriteBinaryStream(s);
    TStringW(u"x\u00E9").WriteBinaryStream(s);
    blobOf({9, 8, 7}).WriteBinaryStream(s);
    TArray<unsigned char>{4, 5}.WriteBinaryStream(s);
    CommonTypes::TSyncTime(0xFFFFFFFF, 7).WriteBinaryStream(s);
    const uint32_t end = s.GetPos();
    s.SetPos(0);

    TStringA a;
    a.ParseBinaryStream(s);
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(s.GetPos(), 7u);
    TStringW w;
    w.ParseBinaryStream(s);
    EXPECT_EQ(w, u"x\u00E9");
    TBlob b;
    b.ParseBinaryStream(s);
    // A parsed blob is sized to its content and rewound, so it can be read from the start without
    // SetPos.
    EXPECT_EQ(b.GetCapacity(), 3u);
    EXPECT_EQ(b.GetPos(), 0u);
    EXPECT_EQ(UsedBytes(b), (Bytes{9, 8, 7}));
    TArray<unsigned char> arr;
    arr.ParseBinaryStream(s);
    EXPECT_EQ(arr, (TArray<unsigned char>{4, 5}));
    CommonTypes::TSyncTime t;
    t.ParseBinaryStream(s);
    EXPECT_EQ(t, CommonTypes::TSyncTime(0xFFFFFFFF, 7));
    EXPECT_EQ(s.GetPos(), end);
}

TEST(ValueTypes, TypeIds) {
    EXPECT_EQ(TBlob().GetTypeId(), 20);
    EXPECT_EQ(TStringA().GetTypeId(), 21);
    EXPECT_EQ(TStringW().GetTypeId(), 22);
    EXPECT_EQ(CommonTypes::TSyncTime().GetTypeId(), 30);
}

TEST(ValueTypes, StreamOfThreeBytesFailsEveryLengthPrefix) {
    const std::vector<std::pair<const char*, std::function<void(TopStream&)>>> parsers = {
        {"TStringA",
         [](TopStream& s) {
             TStringA v;
             v.ParseBinaryStream(s);
         }},
        {"TStringW",
         [](TopStream& s) {
             TStringW v;
             v.ParseBinaryStream(s);
         }},
        {"TBlob",
         [](TopStream& s) {
             TBlob v;
             v.ParseBinaryStream(s);
         }},
        {"TArray",
         [](TopStream& s) {
             TArray<unsigned char> v;
             v.ParseBinaryStream(s);
         }},
        {"TSyncTime",
         [](TopStream& s) {
             CommonTypes::TSyncTime v;
             v.ParseBinaryStream(s);
         }},
    };
    for (const auto& [name, parse] : parsers) {
        SCOPED_TRACE(name);
        // Four bytes are needed and three are valid. The capacity of 64 shows that the used size
        // is what stops the read.
        TopStream s = StreamOf({1, 0, 0}, 64);
        // A structured binding cannot be captured by name in C++17, so the init capture gives the
        // lambda its own reference to it.
        expectError([&, &parse = parse] { parse(s); }, TopStreamException::kReadOverflow);
        // The failed read of the prefix takes none of the three bytes.
        EXPECT_EQ(s.GetPos(), 0u);
    }
}

// A length that runs past the valid data must not pick up the stale bytes behind it,
// even when the capacity would allow it; past the capacity is the old failure.
TEST(ValueTypes, StringLengthChecks) {
    struct Case {
        const char* name;
        uint32_t capacity;
        uint32_t length;
        const char* message;
    };
    // Position 4 after the prefix plus the length decides the error. 4 + 10 = 14 fits a capacity
    // of 64 but passes the 7 used bytes, so reading fails; with a capacity of 10 the move fails
    // first. 4 + 0xFFFFFFFE would wrap to 2 in 32 bits and must still count as too far.
    const Case cases[] = {
        {"past used size, within capacity", 64, 10, TopStreamException::kReadOverflow},
        {"past capacity", 10, 10, TopStreamException::kMovePosOverflow},
        {"near 2^32", 64, 0xFFFFFFFE, TopStreamException::kMovePosOverflow},
    };
    for (const auto& c : cases) {
        for (int wide = 0; wide < 2; ++wide) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " TStringW" : " TStringA"));
            TopStream s(c.capacity);
            // Fills the buffer directly, which leaves the used size at 0, so these bytes lie
            // behind the valid data as in a reused stream.
            std::memset(s.GetBuffer(), 'z', c.capacity);  // stale bytes of an earlier use
            s.WriteUInt32(c.length);
            const uint8_t body[3] = {'a', 'b', 'c'};
            s.Write(body, 3);
            s.SetPos(0);
            // Old content in the targets shows that a failed parse does not clear or partly
            // overwrite them.
            TStringA a("keep");
            TStringW w(u"keep");
            expectError([&] { wide ? w.ParseBinaryStream(s) : a.ParseBinaryStream(s); }, c.message);
            EXPECT_EQ(s.GetPos(), 4u);  // after the length prefix
            EXPECT_EQ(a, "keep");
            EXPECT_EQ(w, u"keep");
        }
    }
}

TEST(ValueTypes, OddWideLengthDropsLastByteButSkipsIt) {
    // Length 5 holds two whole code units and one spare byte. The 'c' is dropped, yet the position
    // moves the full 4 + 5 = 9, so a value that follows starts at the right place.
    TopStream s = StreamOf({5, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0xEE}, 64);
    TStringW w;
    w.ParseBinaryStream(s);
    EXPECT_EQ(w, u"ab");
    EXPECT_EQ(s.GetPos(), 9u);
}

TEST(ValueTypes, StringWriteNeedsRoomForBody) {
    // Room for the prefix and two of the three characters.
    TopStream s(6);
    expectError([&] { TStringA("abc").WriteBinaryStream(s); }, TopStreamException::kWriteOverflow);
    EXPECT_EQ(s.GetPos(), 4u);  // the length went out
    // Three bytes remain behind the prefix, so one code unit would fit, but the body goes out
    // whole or not at all.
    TopStream t(7);
    expectError([&] { TStringW(u"ab").WriteBinaryStream(t); }, TopStreamException::kWriteOverflow);
    EXPECT_EQ(t.GetUsedSize(), 4u);  // no code unit of a body that does not fit
    // Even an empty string needs four bytes for its length.
    TopStream u(3);
    expectError([&] { TStringA().WriteBinaryStream(u); }, TopStreamException::kWriteOverflow);
    EXPECT_EQ(u.GetUsedSize(), 0u);
}

TEST(ValueTypes, BlobLengthChecks) {
    // Longer than the whole source stream: a plain runtime error, before any allocation.
    TopStream s = StreamOf({9, 0, 0, 0, 1, 2, 3}, 8);
    TBlob b = blobOf({7, 7});
    try {
        b.ParseBinaryStream(s);
        FAIL();
    } catch (const TopStreamException&) {
        FAIL() << "must not be a TopStreamException";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), TBlob::kParsedLengthTooBig);
    }
    EXPECT_EQ(UsedBytes(b), (Bytes{7, 7}));

    // Within the capacity but past the valid data: the blob keeps its old content.
    TopStream t = StreamOf({5, 0, 0, 0, 1, 2, 3}, 64);
    expectError([&] { b.ParseBinaryStream(t); }, TopStreamException::kReadOverflow);
    EXPECT_EQ(t.GetPos(), 4u);
    EXPECT_EQ(UsedBytes(b), (Bytes{7, 7}));
}

TEST(ValueTypes, BlobCursorOperations) {
    TBlob b(8);
    EXPECT_EQ(b.FreeSpace(), 8u);
    EXPECT_EQ(b.UnreadSize(), 0u);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    b.Write(data, 5);
    b.SetPos(2);
    // Unread is used size minus position, 5 - 2 = 3; free space is capacity minus position, 8 - 2
    // = 6, and so includes bytes already written.
    EXPECT_EQ(b.UnreadSize(), 3u);
    EXPECT_EQ(b.FreeSpace(), 6u);
    EXPECT_EQ(*b.PosPointer(), 3);

    // Moving past the used size raises it, here from 5 to 6, so the skipped byte counts as
    // content.
    EXPECT_TRUE(b.Advance(4));  // to 6, past the used size
    EXPECT_EQ(b.GetPos(), 6u);
    EXPECT_EQ(b.GetUsedSize(), 6u);
    // 6 + 3 passes the capacity of 8: the call reports failure but still moves the position to the
    // end, and the used size stays at 6. Unlike MovePos on a TopStream, a refused move does change
    // the position.
    EXPECT_FALSE(b.Advance(3));
    EXPECT_EQ(b.GetPos(), 8u);
    EXPECT_EQ(b.GetUsedSize(), 6u);
    EXPECT_EQ(b.FreeSpace(), 0u);
    // The position, 8, is now beyond the used size, 6; the difference must come out as 0, not wrap
    // to a huge number.
    EXPECT_EQ(b.UnreadSize(), 0u);
    // 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would look like a valid step backwards.
    EXPECT_FALSE(b.Advance(0xFFFFFFFF));
    EXPECT_EQ(b.GetPos(), 8u);
}

TEST(ValueTypes, BlobCreationAndCopy) {
    TBlob empty(4);
    EXPECT_EQ(empty.GetCapacity(), 4u);
    EXPECT_EQ(empty.GetUsedSize(), 0u);

    TBlob b = blobOf({1, 2, 3});
    // Assign starts the blob afresh with the new capacity; the old bytes are not kept, not even
    // the two that would fit.
    b.Assign(2);
    EXPECT_EQ(b.GetCapacity(), 2u);
    EXPECT_EQ(b.GetUsedSize(), 0u);

    TBlob src(6);
    src.WriteUInt16(0xBEEF);
    src.SetPos(1);
    const TBlob copy(src);
    EXPECT_NE(copy.GetBuffer(), src.GetBuffer());
    EXPECT_EQ(copy.GetCapacity(), 6u);
    EXPECT_EQ(copy.GetUsedSize(), 2u);
    EXPECT_EQ(copy.GetPos(), 1u);
    // Compares all 6 bytes of the capacity, so the copy must include the part beyond the used
    // size.
    EXPECT_EQ(std::memcmp(copy.GetBuffer(), src.GetBuffer(), 6), 0);
}

TEST(ValueTypes, ArrayLengthAndPartialWrite) {
    // The prefix promises three elements and two follow, so parsing fails partway; the array must
    // not show the elements already read.
    TopStream s = StreamOf({3, 0, 0, 0, 1, 2}, 64);
    TArray<unsigned char> arr{9};
    expectError([&] { arr.ParseBinaryStream(s); }, TopStreamException::kReadOverflow);
    EXPECT_EQ(arr, (TArray<unsigned char>{9}));

    // 5 bytes of room: the count and the first byte go out, then the write fails.
    TopStream t(5);
    expectError([&] { TArray<unsigned char>{1, 2, 3}.WriteBinaryStream(t); }, TopStreamException::kWriteOverflow);
    // Unlike a string's body, the elements that fit are written before the failure, so after an
    // error the stream can end in an incomplete array.
    EXPECT_EQ(UsedBytes(t), (Bytes{3, 0, 0, 0, 1}));
}

}  // namespace
