// A router packet from the instrument: the ORV header with the router type, then the
// router message; an acknowledgement's address and version are what the layer takes.
#include <cstring>

#include "FuzzSupport.h"
#include "wire/OrvHeader.h"
#include "wire/RouterMessage.h"

using namespace OrvProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopStream packet = fuzz::receivedStream(data, size);
    try {
        OrvHeader header;
        header.ParseBinaryStream(packet);
        RouterMessage message;
        message.ParseBinaryStream(packet);
        FUZZ_CHECK(packet.GetPos() == RouterMessage::kPacketSize);
        FUZZ_CHECK(message.routeId < 256);

        TopStream out(RouterMessage::kSize);
        message.WriteBinaryStream(out);
        FUZZ_CHECK(std::memcmp(out.GetBuffer(), data + OrvHeader::kSize, RouterMessage::kSize) == 0);

        // What this client would send back with the address it was given.
        TopStream request(fuzz::kStreamCapacity);
        WriteAddToRouterTable(request, header.Method(), message.address);
        FUZZ_CHECK(request.GetUsedSize() == RouterMessage::kPacketSize);
        request.SetPos(0);
        OrvHeader sent;
        sent.ParseBinaryStream(request);
        FUZZ_CHECK(sent.IsRouterMessage() && sent.size == RouterMessage::kPacketSize && sent.checksum == 0);
        FUZZ_CHECK(sent.version == header.Method());
        RouterMessage sentMessage;
        sentMessage.ParseBinaryStream(request);
        FUZZ_CHECK(sentMessage.routeId == RouteId::AddToRouterTable && sentMessage.address == message.address);
    } catch (const TopStreamException&) {
        // too short: reported and dropped
    }
    return 0;
}
