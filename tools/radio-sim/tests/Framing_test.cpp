// The far side's radio framing: stuffing, and finding frames in what comes off the air.
#include <gtest/gtest.h>

#include <vector>

#include "RadioFraming.h"

namespace {

using Bytes = std::vector<uint8_t>;
using radiosim::Append;
using radiosim::FrameParser;
using radiosim::StuffFrame;

// A control frame at version 0: marker, kind 1, version 0, then a 14-byte header whose
// size field says 14 + body, then the body.
Bytes ControlFrame(uint8_t code, const Bytes& body) {
    const uint8_t size = static_cast<uint8_t>(14 + body.size());
    Bytes f{0x4D, 0x53, 0x01, 0x00, code, 0, 0, 0, 0, 0, size, 0, 0, 0, 0, 0, 0, 0};
    Append(f, body);
    return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
}

TEST(RadioFraming, StuffsFlagAndEscapeBytes) {
    const Bytes header{0x4D, 0x53, 0x04, 0x00};
    const Bytes frame = Cat({header, {0x01, 0x7E, 0x02, 0x7D, 0x03}});
    EXPECT_EQ(StuffFrame(frame), (Bytes{0x7E, 0x4D, 0x53, 0x04, 0x00, 0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x03}));
}

TEST(RadioFraming, StuffedFramesComeBackWholeWhateverTheChunks) {
    // Every byte value in the body, so escapes land on chunk edges too.
    Bytes body;
    for (int i = 0; i < 256; ++i) body.push_back(static_cast<uint8_t>(i));
    const Bytes frame = ControlFrame(0x3F, {});
    Bytes big = frame;
    Append(big, body);
    const size_t size = 14 + body.size();
    big[10] = static_cast<uint8_t>(size);
    big[11] = static_cast<uint8_t>(size >> 8);
    const Bytes air = Cat({StuffFrame(big), StuffFrame(frame)});
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, air.size()}) {
        FrameParser parser;
        std::vector<Bytes> frames;
        for (size_t at = 0; at < air.size(); at += chunk)
            parser.Feed(air.data() + at, std::min(chunk, air.size() - at), frames);
        ASSERT_EQ(frames.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(frames[0], big);
        EXPECT_EQ(frames[1], frame);
    }
}

TEST(RadioFraming, BrokenInputIsSkippedAndTheNextFrameFound) {
    const Bytes good = ControlFrame(0x06, {1, 2, 3, 4});
    const Bytes stuffedGood = StuffFrame(good);
    struct Case {
        const char* name;
        Bytes air;
        uint32_t skipped, cutHeaders, cutPayloads, badSizes;
    };
    // A payload announced as 20 bytes that a flag cuts after 16.
    Bytes cutPayload = ControlFrame(0x3F, {0xAA, 0xBB});
    cutPayload[10] = 20;
    // A size field of 13 (at index 11 behind the flag; nothing before it is escaped).
    Bytes tooSmall = StuffFrame(ControlFrame(0x3F, {}));
    tooSmall[11] = 13;
    const Case cases[] = {
        {"garbage before the flag", Cat({{0x55, 0x55}, stuffedGood}), 2, 0, 0, 0},
        {"flag inside the first 18 bytes", Cat({{0x7E, 0x4D, 0x53, 0x01}, stuffedGood}), 0, 1, 0, 0},
        {"payload cut short by a flag", Cat({StuffFrame(cutPayload), stuffedGood}), 0, 0, 1, 0},
        {"size below 14, then garbage", Cat({tooSmall, {0x11}, stuffedGood}), 1, 0, 0, 1},
        {"bytes after a complete frame", Cat({stuffedGood, {0x01, 0x02}, stuffedGood}), 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        FrameParser parser;
        std::vector<Bytes> frames;
        parser.Feed(c.air.data(), c.air.size(), frames);
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames.back(), good) << c.name;
        EXPECT_EQ(parser.Stats().skippedBytes, c.skipped) << c.name;
        EXPECT_EQ(parser.Stats().cutHeaders, c.cutHeaders) << c.name;
        EXPECT_EQ(parser.Stats().cutPayloads, c.cutPayloads) << c.name;
        EXPECT_EQ(parser.Stats().badSizes, c.badSizes) << c.name;
    }
}

TEST(RadioFraming, AnEscapedFlagDoesNotStartAFrame) {
    // 7D 5E is a 7E of the payload; a parser that took it for a flag would cut the frame.
    const Bytes frame = ControlFrame(0x06, {0x7E, 0x7E, 0x7D, 0x00});
    FrameParser parser;
    std::vector<Bytes> frames;
    const Bytes air = StuffFrame(frame);
    parser.Feed(air.data(), air.size(), frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
    EXPECT_EQ(parser.Stats().cutPayloads, 0u);
}

}  // namespace
