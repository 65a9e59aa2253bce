#include "wire/OrvHeader.h"

#include <algorithm>

namespace OrvProtocol {

void OrvHeader::ParseBinaryStream(TopStream& stream) {
    version = stream.ReadUInt8();
    type = stream.ReadUInt8();
    to = stream.ReadUInt16();
    from = stream.ReadUInt16();
    size = stream.ReadUInt16();
    counter = stream.ReadUInt16();
    checksum = stream.ReadUInt32();
}

void OrvHeader::WriteBinaryStream(TopStream& stream) const {
    // One write of the whole header, so that a failure at the capacity leaves no half header.
    uint8_t bytes[kSize];
    bytes[0] = version;
    bytes[1] = static_cast<uint8_t>(type);
    bytes[2] = static_cast<uint8_t>(to);
    bytes[3] = static_cast<uint8_t>(to >> 8);
    bytes[4] = static_cast<uint8_t>(from);
    bytes[5] = static_cast<uint8_t>(from >> 8);
    bytes[6] = static_cast<uint8_t>(size);
    bytes[7] = static_cast<uint8_t>(size >> 8);
    bytes[8] = static_cast<uint8_t>(counter);
    bytes[9] = static_cast<uint8_t>(counter >> 8);
    for (unsigned i = 0; i < 4; ++i) bytes[kChecksumOffset + i] = static_cast<uint8_t>(checksum >> (8 * i));
    stream.Write(bytes, kSize);
}

namespace {

uint32_t sumBytes(const uint8_t* data, uint32_t begin, uint32_t end) {
    uint32_t sum = 0;
    for (uint32_t i = begin; i < end; ++i) sum += data[i];
    return sum;
}

}  // namespace

uint32_t ComputeChecksum(uint32_t method, const TopStream& packet) {
    const uint32_t used = packet.GetUsedSize();
    const uint8_t* data = packet.GetBuffer();
    switch (method) {
        case 0:
            return sumBytes(data, OrvHeader::kSize, used);
        case 1:
            // A packet shorter than its header contributes only the bytes it holds.
            return sumBytes(data, 0, std::min(used, OrvHeader::kChecksumOffset)) +
                   sumBytes(data, OrvHeader::kSize, used);
        default:
            return 0;
    }
}

bool WriteHeaderWithChecksum(OrvHeader& header, TopStream& packet) {
    const uint32_t remembered = packet.GetPos();
    packet.SetPos(0);
    header.WriteBinaryStream(packet);
    header.checksum = ComputeChecksum(header.Method(), packet);
    packet.SetPos(0);
    header.WriteBinaryStream(packet);
    packet.SetPos(remembered);
    return true;
}

bool VerifyChecksum(const OrvHeader& header, const TopStream& packet) {
    return ComputeChecksum(header.Method(), packet) == header.checksum;
}

bool IsSilentPacket(const TopStream& packet) {
    return packet.GetUsedSize() > 0 && (packet.GetBuffer()[0] & OrvHeader::kSilentFlag) != 0;
}

}  // namespace OrvProtocol
