#pragma once
// The 14-byte ORV packet header (addressing, size, counter, checksum) and its checksum
// methods. Every packet the stack exchanges with the instrument starts with one.
#include <cstdint>

#include "serialization/VondSerializeRoot.h"
#include "serialization/TopStream.h"

namespace OrvProtocol {

class OrvHeader : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 5299;
    static constexpr uint32_t kSize = 14;
    // Offset of the 16-bit size field inside the packet.
    static constexpr uint32_t kSizeOffset = 6;
    // Offset of the checksum field inside the packet.
    static constexpr uint32_t kChecksumOffset = 10;
    // Bit 7 of the version byte: the sender asks not to be reported on.
    static constexpr uint8_t kSilentFlag = 0x80;
    // Bit 0 of `type`: the payload is a router message; otherwise an FI message.
    static constexpr uint32_t kRouterType = 1;

    ~OrvHeader() override = default;

    // Reads/writes the 14 bytes at the stream's position. A read that passes the used
    // size throws; fields read before the failure keep their new values.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    // Low 4 bits of the version byte; also the checksum method.
    uint8_t Method() const { return static_cast<uint8_t>(version & 0x0F); }
    bool IsRouterMessage() const { return (type & kRouterType) != 0; }

    uint8_t version = 0;  // low nibble: header version / checksum method, high nibble: sender flags
    uint32_t type = 0;    // only the low byte travels
    uint16_t to = 0;
    uint16_t from = 0;
    uint16_t size = 0;      // whole packet, header included
    uint16_t counter = 0;   // 0 = unnumbered
    uint32_t checksum = 0;  // 0 = none
};

// Method 0: sum of the payload bytes (14 .. used size - 1). Method 1: sum of bytes 0 .. 9
// and 14 .. used size - 1. Any other method: 0. The sum runs over the used size, never
// past it.
uint32_t ComputeChecksum(uint32_t method, const TopStream& packet);

// Writes `header` at offset 0 of a packet whose payload is already behind offset 14, with
// the checksum of its method stored in header.checksum. Keeps the packet's position and
// used size. Returns true.
bool WriteHeaderWithChecksum(OrvHeader& header, TopStream& packet);

// Whether the packet's checksum matches header.checksum (method from header.version).
// Callers skip the test when header.checksum is 0; an unknown method never matches a
// non-zero checksum.
bool VerifyChecksum(const OrvHeader& header, const TopStream& packet);

// A silent packet has a used size above 0 and bit 7 set in its first (version) byte.
bool IsSilentPacket(const TopStream& packet);

}  // namespace OrvProtocol
