#pragma once
// Router messages: the payload of ORV packets whose header type has bit 0 set, by which
// the client gets itself entered into the instrument's router table.
#include <cstdint>

#include "wire/OrvHeader.h"
#include "serialization/VondSerializeRoot.h"
#include "serialization/TopStream.h"

namespace OrvProtocol {

namespace RouteId {
inline constexpr uint32_t AddToRouterTable = 1;       // client -> router
inline constexpr uint32_t Acknowledge = 2;            // router -> client: the address it entered
inline constexpr uint32_t RemoveFromRouterTable = 4;  // never sent by this client
}  // namespace RouteId

class RouterMessage : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 62684;
    static constexpr uint32_t kSize = 4;
    // An ORV header followed by one router message.
    static constexpr uint32_t kPacketSize = OrvHeader::kSize + kSize;

    ~RouterMessage() override = default;

    // routeId (1 byte), address (2 bytes), subAddress (1 byte) at the stream's position.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint32_t routeId = 0;  // only the low byte travels
    uint16_t address = 0;
    uint8_t subAddress = 0;
};

// Builds a router packet in `packet` as this client sends it: the message at offset 14,
// then at offset 0 the header {version = protocolVersion & 0x0F, type 1, to 0, from 0,
// size = used size, counter 0, checksum 0} (router messages carry no checksum). The
// position is left behind the message.
void WriteRouterPacket(TopStream& packet, uint8_t protocolVersion, const RouterMessage& message);

// AddToRouterTable from a layer whose local address is `localAddress` (0 while none).
void WriteAddToRouterTable(TopStream& packet, uint8_t protocolVersion, uint16_t localAddress);

}  // namespace OrvProtocol
