#pragma once
// The radio's framing as the far radio's instrument sees it: every frame starts with the
// flag 0x7E, and 0x7D / 0x7E inside it travel as 0x7D followed by the byte XOR 0x20.
// Nothing closes a frame; its length follows from the size field at offset 10 (the
// payload size behind the 4-byte frame header), and a flag also ends it early.
// Written apart from the library's own radio link so that each checks the other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace radiosim {

// Appends from to to. A resize and a copy rather than a range insert, which GCC 12 at -O3
// takes for an access out of bounds of a small vector.
inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    if (from.empty()) return;
    const size_t at = to.size();
    to.resize(at + from.size());
    std::memcpy(to.data() + at, from.data(), from.size());
}

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr size_t kFrameHeaderSize = 4;
constexpr size_t kPayloadHeaderSize = 14;
constexpr size_t kFirstBytes = kFrameHeaderSize + kPayloadHeaderSize;

// The flag, then the frame's bytes stuffed.
std::vector<uint8_t> StuffFrame(const std::vector<uint8_t>& frame);

class FrameParser {
public:
    struct Counts {
        uint32_t frames = 0;
        uint32_t skippedBytes = 0;  // garbage outside frames
        uint32_t cutHeaders = 0;    // a flag within the first 18 bytes
        uint32_t cutPayloads = 0;   // a flag before the size was reached
        uint32_t badSizes = 0;      // size field below 14
    };

    // Feeds raw bytes from the air; every complete frame (frame header + payload,
    // un-stuffed) is appended to frames.
    void Feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames);
    const Counts& Stats() const { return m_counts; }
    void Reset();

private:
    void Byte(uint8_t byte, std::vector<std::vector<uint8_t>>& frames);
    void Deliver(uint8_t byte, std::vector<std::vector<uint8_t>>& frames);

    bool m_hunting = true;
    bool m_escaped = false;
    size_t m_expected = 0;  // total length once the size is known, else 0
    std::vector<uint8_t> m_frame;
    Counts m_counts;
};

}  // namespace radiosim
