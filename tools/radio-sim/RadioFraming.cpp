/*
 * Turns a frame into the radio's byte stream and back. Sending stuffs the bytes behind an opening
 * flag; receiving takes bytes one at a time, undoes the stuffing and collects until the length in
 * the frame's own header is reached. Parser state lasts between Feed calls, so a frame may arrive
 * in pieces.
 */
#include "RadioFraming.h"

namespace radiosim {

std::vector<uint8_t> StuffFrame(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() + frame.size() / 8 + 2);
    out.push_back(kFlag);
    for (uint8_t b : frame) {
        if (b == kFlag || b == kEscape) {
            out.push_back(kEscape);
            out.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

void FrameParser::Reset() {
    m_hunting = true;
    m_escaped = false;
    m_expected = 0;
    m_frame.clear();
}

void FrameParser::Feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames) {
    for (size_t i = 0; i < length; ++i) Byte(data[i], frames);
}

void FrameParser::Byte(uint8_t byte, std::vector<std::vector<uint8_t>>& frames) {
    if (byte == kFlag) {
        // A flag always starts a frame; one that comes before the frame is complete
        // cuts it short.
        if (!m_hunting && !m_frame.empty()) {
            if (m_frame.size() < kFirstBytes)
                ++m_counts.cutHeaders;
            else
                ++m_counts.cutPayloads;
        }
        m_hunting = false;
        m_escaped = false;
        m_expected = 0;
        m_frame.clear();
        return;
    }
    if (m_hunting) {
        ++m_counts.skippedBytes;
        return;
    }
    if (byte == kEscape && !m_escaped) {
        m_escaped = true;
        return;
    }
    if (m_escaped) {
        // The byte pair 7D 5E becomes 7E here and is stored as data, since the flag test has
        // already passed.
        byte = static_cast<uint8_t>(byte ^ kEscapeXor);
        m_escaped = false;
    }
    Deliver(byte, frames);
}

void FrameParser::Deliver(uint8_t byte, std::vector<std::vector<uint8_t>>& frames) {
    m_frame.push_back(byte);
    if (m_frame.size() == kFirstBytes) {
        // Low byte first: 20 00 means a payload of 32, so the frame is complete at 36 bytes.
        const size_t size = m_frame[kFrameHeaderSize + 6] | (size_t{m_frame[kFrameHeaderSize + 7]} << 8);
        if (size < kPayloadHeaderSize) {
            ++m_counts.badSizes;
            Reset();
            return;
        }
        m_expected = kFrameHeaderSize + size;
    }
    // Tested on the same byte that set the length, because a 14-byte payload is already complete
    // at 18.
    if (m_expected != 0 && m_frame.size() == m_expected) {
        ++m_counts.frames;
        frames.push_back(std::move(m_frame));
        Reset();  // whatever follows before the next flag is garbage
    }
}

}  // namespace radiosim
