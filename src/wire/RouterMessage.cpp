#include "wire/RouterMessage.h"

namespace OrvProtocol {

void RouterMessage::ParseBinaryStream(TopStream& stream) {
    routeId = stream.ReadUInt8();
    address = stream.ReadUInt16();
    subAddress = stream.ReadUInt8();
}

void RouterMessage::WriteBinaryStream(TopStream& stream) const {
    const uint8_t bytes[kSize] = {static_cast<uint8_t>(routeId), static_cast<uint8_t>(address),
                                  static_cast<uint8_t>(address >> 8), subAddress};
    stream.Write(bytes, kSize);
}

void WriteRouterPacket(TopStream& packet, uint8_t protocolVersion, const RouterMessage& message) {
    packet.SetPos(OrvHeader::kSize);
    message.WriteBinaryStream(packet);
    const uint32_t end = packet.GetPos();

    OrvHeader header;
    header.version = static_cast<uint8_t>(protocolVersion & 0x0F);
    header.type = OrvHeader::kRouterType;
    header.size = static_cast<uint16_t>(packet.GetUsedSize());
    packet.SetPos(0);
    header.WriteBinaryStream(packet);
    packet.SetPos(end);
}

void WriteAddToRouterTable(TopStream& packet, uint8_t protocolVersion, uint16_t localAddress) {
    RouterMessage message;
    message.routeId = RouteId::AddToRouterTable;
    message.address = localAddress;
    WriteRouterPacket(packet, protocolVersion, message);
}

}  // namespace OrvProtocol
