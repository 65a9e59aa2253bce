// A received ORV packet as the ORV layer takes it apart: silent test, header, checksum,
// then the payload by header type (router message, or FI header and error body).
#include <cstring>

#include "FuzzSupport.h"
#include "wire/FiHeader.h"
#include "wire/GenericError.h"
#include "wire/OrvHeader.h"
#include "wire/RouterMessage.h"

using namespace OrvProtocol;

namespace {

void checkHeaderRoundTrip(const OrvHeader& header, const uint8_t* data) {
    TopStream out(OrvHeader::kSize);
    header.WriteBinaryStream(out);
    FUZZ_CHECK(std::memcmp(out.GetBuffer(), data, OrvHeader::kSize) == 0);
}

// A header written by a sender must pass the receiver's check.
void checkSenderChecksum(const TopStream& received, const OrvHeader& header) {
    TopStream copy(received);
    OrvHeader sent = header;
    const uint32_t pos = copy.GetPos();
    WriteHeaderWithChecksum(sent, copy);
    FUZZ_CHECK(copy.GetPos() == pos);
    FUZZ_CHECK(copy.GetUsedSize() == received.GetUsedSize());
    FUZZ_CHECK(VerifyChecksum(sent, copy));
    if (sent.Method() > 1) FUZZ_CHECK(sent.checksum == 0);
}

void parsePayload(TopStream& packet, const OrvHeader& header) {
    if (header.IsRouterMessage()) {
        RouterMessage message;
        message.ParseBinaryStream(packet);
        FUZZ_CHECK(packet.GetPos() == OrvHeader::kSize + RouterMessage::kSize);
        return;
    }
    if (packet.GetUsedSize() - packet.GetPos() < FiHeader::kSize) return;
    FiHeader fi;
    fi.ParseBinaryStream(packet);
    FUZZ_CHECK(GetMessageTypeName(fi.messageType) != nullptr);
    FUZZ_CHECK(GetResultName(fi.result) != nullptr);
    if (fi.messageType == FiMessageType::Response && fi.result != FiResult::Ok) {
        packet.MovePos(fi.offset);
        GenericError error;
        error.ParseBinaryStream(packet);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopStream packet = fuzz::receivedStream(data, size);
    const bool silent = IsSilentPacket(packet);
    FUZZ_CHECK(silent == (size > 0 && (data[0] & 0x80) != 0));

    for (uint32_t method = 0; method < 4; ++method) (void)ComputeChecksum(method, packet);

    try {
        OrvHeader header;
        header.ParseBinaryStream(packet);
        FUZZ_CHECK(packet.GetPos() == OrvHeader::kSize);
        checkHeaderRoundTrip(header, data);
        if (header.checksum != 0) (void)VerifyChecksum(header, packet);
        checkSenderChecksum(packet, header);
        parsePayload(packet, header);
        FUZZ_CHECK(packet.GetPos() <= packet.GetUsedSize());
    } catch (const TopStreamException&) {
        // a malformed packet: the layer reports and drops it
    }
    return 0;
}
