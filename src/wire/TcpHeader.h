#pragma once
// The 4-byte frame header in front of every frame on a stream transport (TCP, radio), and
// the check a monitored link applies to each received one.
#include <cstdint>
#include <string>

#include "wire/OrvHeader.h"
#include "serialization/VondSerializeRoot.h"
#include "serialization/TopStream.h"

namespace OrvProtocol {

namespace FrameKind {
inline constexpr uint8_t Control = 1;
inline constexpr uint8_t OrvPacket = 4;
}  // namespace FrameKind

class TcpHeader : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 29972;
    static constexpr uint32_t kSize = 4;
    static constexpr uint8_t kMarker0 = 0x4D;  // 'M'
    static constexpr uint8_t kMarker1 = 0x53;  // 'S'
    // Versions below this one carry the marker bytes; this one and above a frame counter.
    static constexpr uint8_t kCountedVersion = 3;
    static constexpr uint8_t kMaxVersion = 3;

    TcpHeader() = default;
    // The header of a frame sent at `frameVersion`: marker bytes, or `counter` from version
    // 3 on; kind byte = (tag << 4) | kind, cut to 8 bits.
    TcpHeader(uint8_t kind, uint8_t frameVersion, uint32_t tag, uint16_t counter);
    ~TcpHeader() override = default;

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint8_t Kind() const { return static_cast<uint8_t>(kindByte & 0x0F); }
    uint8_t Tag() const { return static_cast<uint8_t>(kindByte >> 4); }
    uint16_t Counter() const { return static_cast<uint16_t>(low | (high << 8)); }
    bool HasMarker() const { return low == kMarker0 && high == kMarker1; }

    uint8_t low = 0;       // 'M', or the counter's low byte at version 3
    uint8_t high = 0;      // 'S', or the counter's high byte at version 3
    uint8_t kindByte = 0;  // low nibble: frame kind, high nibble: package tag
    uint8_t version = 0;   // protocol version of this frame, 0 .. 3
};

// What a stream link reads first of every frame: the frame header and the ORV header
// (or the control header, as long) behind it.
inline constexpr uint32_t kFrameLeadSize = TcpHeader::kSize + OrvHeader::kSize;
// Where the ORV header's size field lies in that lead.
inline constexpr uint32_t kFrameLeadSizeOffset = TcpHeader::kSize + OrvHeader::kSizeOffset;

}  // namespace OrvProtocol

namespace OrvStack {

// Accepts or rejects a received frame header. `expectedCounter` is the link's next
// expected frame counter; an accepted counted frame (version 3) moves it to counter + 1.
// Counted frames are accepted when they are not behind the expected counter (modulo
// 2^16, within half the range); gaps forward are fine. On rejection `report` gets the
// text to report, otherwise it is cleared.
bool CheckMonitorHeader(const OrvProtocol::TcpHeader& header, uint16_t& expectedCounter, std::string& report);

}  // namespace OrvStack
