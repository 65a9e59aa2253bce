/*
 * Checks TopStream, a byte buffer of fixed capacity with a position and a used size. Writes and
 * reads start at the position and advance it; a write raises the used size when it ends beyond it,
 * and reads may not pass it. Moves of the position are bounded by the capacity instead. An
 * operation that does not fit throws a TopStreamException and must change nothing, which most
 * failure checks verify through one shared helper.
 */
#include "serialization/TopStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Takes the bytes from the start up to the used size, wherever the position stands.
std::vector<uint8_t> bytesOf(const TopStream& s) {
    return std::vector<uint8_t>(s.GetBuffer(), s.GetBuffer() + s.GetUsedSize());
}

// Runs op, expects a TopStreamException with the given text, and checks that the stream's
// used size, position and bytes did not change.
void expectFailureLeavesStream(TopStream& s, const std::function<void()>& op, const char* message) {
    const uint32_t used = s.GetUsedSize();
    const uint32_t pos = s.GetPos();
    // Covers the whole capacity, not just the used part, so bytes copied beyond the used size
    // before a throw would be noticed.
    const std::vector<uint8_t> before(s.GetBuffer(), s.GetBuffer() + s.GetCapacity());
    try {
        op();
        // FAIL returns from this function, so the state checks below run only after a
        // TopStreamException.
        FAIL() << "expected " << message;
    } catch (const TopStreamException& e) {
        EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(s.GetUsedSize(), used);
    EXPECT_EQ(s.GetPos(), pos);
    EXPECT_EQ(std::vector<uint8_t>(s.GetBuffer(), s.GetBuffer() + s.GetCapacity()), before);
}

TEST(TopStream, FreshStream) {
    TopStream s(16);
    EXPECT_EQ(s.GetCapacity(), 16u);
    EXPECT_EQ(s.GetUsedSize(), 0u);
    EXPECT_EQ(s.GetPos(), 0u);
    EXPECT_NE(s.GetBuffer(), nullptr);
}

TEST(TopStream, TypedValuesAreLittleEndianAndUnpadded) {
    TopStream s(16);
    s.WriteValue<uint8_t>(0x01);
    s.WriteValue<uint16_t>(0x1234);
    s.WriteValue<uint32_t>(0x0A0B0C0D);
    // Low byte first: 0x1234 becomes 34 12. The sizes 1 + 2 + 4 give 7 bytes, with no gap to align
    // the wider values.
    EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0x01, 0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(s.GetUsedSize(), 7u);
    EXPECT_EQ(s.GetPos(), 7u);

    s.SetPos(1);
    EXPECT_EQ(s.ReadValue<uint16_t>(), 0x1234);
    EXPECT_EQ(s.GetPos(), 3u);
    EXPECT_EQ(s.ReadValue<uint32_t>(), 0x0A0B0C0Du);
    // The position equals the used size, 7, so even one byte is refused although the capacity is
    // 16.
    expectFailureLeavesStream(
        s, [&] { s.ReadValue<uint8_t>(); }, TopStreamException::kReadOverflow);
}

TEST(TopStream, SignedValuesRoundTrip) {
    TopStream s(7);
    s.WriteValue<int8_t>(-2);
    s.WriteValue<int16_t>(-3);
    s.WriteValue<int32_t>(-4);
    // Two's complement, low byte first: -3 as 16 bits is 0xFFFD, written FD FF.
    EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{0xFE, 0xFD, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF}));
    s.SetPos(0);
    EXPECT_EQ(s.ReadValue<int8_t>(), -2);
    EXPECT_EQ(s.ReadValue<int16_t>(), -3);
    int32_t v = 0;
    s.ReadValue(v);
    EXPECT_EQ(v, -4);
}

TEST(TopStream, CapacityZero) {
    TopStream s(0);
    // A position equal to the capacity is valid, so 0 is accepted even here.
    EXPECT_EQ(s.SetPos(0), 0u);
    const uint8_t b = 1;
    expectFailureLeavesStream(
        s, [&] { s.Write(&b, 1); }, TopStreamException::kWriteOverflow);
}

TEST(TopStream, WriteUpToCapacity) {
    TopStream s(8);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Starting at 3, five bytes end exactly at the capacity of 8, the last length that fits.
    s.SetPos(3);
    s.Write(data, 5);
    EXPECT_EQ(s.GetUsedSize(), 8u);
    EXPECT_EQ(s.GetPos(), 8u);
    expectFailureLeavesStream(
        s, [&] { s.WriteValue<uint8_t>(9); }, TopStreamException::kWriteOverflow);
    // A write that would only partly fit copies nothing.
    s.SetPos(6);
    expectFailureLeavesStream(
        s, [&] { s.WriteValue<uint32_t>(0xFFFFFFFF); }, TopStreamException::kWriteOverflow);
}

TEST(TopStream, PositionChecks) {
    TopStream s(10);
    // Nothing has been written, yet the position may go to 10: the limit is the capacity, not the
    // used size.
    EXPECT_EQ(s.SetPos(10), 10u);
    expectFailureLeavesStream(
        s, [&] { s.SetPos(11); }, TopStreamException::kSetPosOverflow);
    s.SetPos(4);
    s.MovePos(6);
    EXPECT_EQ(s.GetPos(), 10u);
    expectFailureLeavesStream(
        s, [&] { s.MovePos(1); }, TopStreamException::kMovePosOverflow);
    EXPECT_EQ(s.SetUsedSize(10), 10u);
    expectFailureLeavesStream(
        s, [&] { s.SetUsedSize(11); }, TopStreamException::kSetUsedSizeOverflow);
}

// Lengths near 2^32 must fail the bounds checks rather than wrap around them.
TEST(TopStream, HugeLengthsDoNotWrap) {
    TopStream s(16);
    // Makes all 16 bytes readable, so the Read below can fail because of its length alone. A sum
    // wrapped to 4 would pass a check against 16.
    s.SetUsedSize(16);
    s.SetPos(8);
    // One byte is enough because the huge lengths must be refused before any byte is copied.
    uint8_t sink[1];
    const uint32_t huge = 0xFFFFFFFFu - 3;  // 8 + huge wraps to 4 in 32 bits
    expectFailureLeavesStream(
        s, [&] { s.Write(sink, huge); }, TopStreamException::kWriteOverflow);
    expectFailureLeavesStream(
        s, [&] { s.Read(sink, huge); }, TopStreamException::kReadOverflow);
    expectFailureLeavesStream(
        s, [&] { s.MovePos(huge); }, TopStreamException::kMovePosOverflow);
}

TEST(TopStream, ReadIsBoundedByUsedSize) {
    TopStream s(32);
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.Write(data, 10);
    s.SetPos(0);
    uint8_t out[10] = {};
    s.Read(out, 10);
    EXPECT_EQ(std::memcmp(out, data, 10), 0);
    expectFailureLeavesStream(
        s, [&] { s.ReadValue<uint8_t>(); }, TopStreamException::kReadOverflow);

    // SetUsedSize makes bytes readable whatever was written there.
    s.SetUsedSize(12);
    // Starts nonzero so that a read that left it untouched could not pass for two zero bytes.
    uint16_t tail = 0xFFFF;
    s.ReadValue(tail);
    EXPECT_EQ(tail, 0u);  // fresh storage is zeroed
}

TEST(TopStream, WriteAfterSkipCountsSkippedBytesAsUsed) {
    TopStream s(16);
    s.SetPos(2);
    const uint8_t data[3] = {7, 8, 9};
    s.Write(data, 3);
    // Two skipped bytes plus three written ones.
    EXPECT_EQ(s.GetUsedSize(), 5u);
    // Writing below the high-water mark does not lower it.
    s.SetPos(0);
    s.WriteValue<uint8_t>(1);
    EXPECT_EQ(s.GetUsedSize(), 5u);
}

TEST(TopStream, CopyIsDeepAndMoveEmptiesSource) {
    TopStream s(8);
    s.WriteValue<uint32_t>(0x11223344);
    // Puts the position at 2 and leaves the used size at 4, so the copy must carry over both
    // separately.
    s.SetPos(2);
    TopStream copy(s);
    EXPECT_NE(copy.GetBuffer(), s.GetBuffer());
    EXPECT_EQ(copy.GetCapacity(), 8u);
    EXPECT_EQ(copy.GetUsedSize(), 4u);
    EXPECT_EQ(copy.GetPos(), 2u);
    EXPECT_EQ(bytesOf(copy), bytesOf(s));

    TopStream moved(std::move(s));
    EXPECT_EQ(moved.GetUsedSize(), 4u);
    // The capacity drops to zero along with the buffer, so the source does not claim room it no
    // longer has.
    EXPECT_EQ(s.GetCapacity(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(s.GetBuffer(), nullptr);

    // Clear gives up the storage as well as the content, so the stream has no room for writes
    // afterwards.
    moved.Clear();
    EXPECT_EQ(moved.GetCapacity(), 0u);
    EXPECT_EQ(moved.GetUsedSize(), 0u);
    EXPECT_EQ(moved.GetPos(), 0u);
    EXPECT_EQ(moved.GetBuffer(), nullptr);
}

TEST(TopStream, ExceptionIsARuntimeError) {
    TopStream s(0);
    try {
        s.ReadValue<uint8_t>();
        FAIL();
    } catch (const std::runtime_error& e) {
        // The text is spelled out here, while the other tests in this file compare with the
        // constants, so a change of wording shows up.
        EXPECT_EQ(std::string(e.what()), "TopStream::Read() buffer overflow.");
    }
}

}  // namespace
