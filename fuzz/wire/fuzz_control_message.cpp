// A received control message as the monitored link handles it: the 14-byte control
// header and its checksum, then the body of its code. A parsed body, sent back through
// the builder, must parse to the same values and pass the checksum.
#include <string>

#include "FuzzSupport.h"
#include "wire/MonitoringMessages.h"

using namespace OrvProtocol;

namespace {

bool sameTimeouts(const MonitorTimeout& a, const MonitorTimeout& b) {
    return a.local == b.local && a.remote == b.remote && a.lost == b.lost && a.extra == b.extra;
}

template <class Body>
Body rebuilt(uint8_t code, const Body& body) {
    TopStream stream(fuzz::kStreamCapacity);
    BuildControlMessage(stream, code, &body);
    stream.SetPos(0);
    OrvHeader header;
    header.ParseBinaryStream(stream);
    FUZZ_CHECK(header.version == code && header.size == stream.GetUsedSize());
    FUZZ_CHECK(header.checksum == ComputeControlChecksum(stream));
    Body again;
    again.ParseBinaryStream(stream);
    FUZZ_CHECK(stream.GetPos() == stream.GetUsedSize());
    return again;
}

void handleBody(uint8_t code, TopStream& data) {
    switch (code) {
        case MonitorCode::WhoAreYou:
        case MonitorCode::Goodbye: {
            MonitoredWhoAreYou body;
            body.ParseBinaryStream(data);
            const MonitoredWhoAreYou again = rebuilt(code, body);
            FUZZ_CHECK(again.sessionId == body.sessionId && again.reserved == body.reserved);
            FUZZ_CHECK(again.name == body.name && again.serverInfoText == body.serverInfoText);
            FUZZ_CHECK(again.serverInfoValue == body.serverInfoValue && again.version == body.version);
            break;
        }
        case MonitorCode::Negotiate: {
            MonitoredNegotiate body;
            body.ParseBinaryStream(data);
            const MonitoredNegotiate again = rebuilt(code, body);
            FUZZ_CHECK(sameTimeouts(again.timeouts, body.timeouts) && again.version == body.version);
            break;
        }
        case MonitorCode::Agree: {
            MonitoredAgree body;
            body.ParseBinaryStream(data);
            const MonitoredAgree again = rebuilt(code, body);
            FUZZ_CHECK(sameTimeouts(again.timeouts, body.timeouts) && again.token == body.token);
            break;
        }
        case MonitorCode::Greet: {
            MonitoredGreet body;
            body.ParseBinaryStream(data);
            FUZZ_CHECK(rebuilt(code, body).token == body.token);
            break;
        }
        default:
            break;  // no body the link reads
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopStream message = fuzz::receivedStream(data, size);
    try {
        OrvHeader header;
        header.ParseBinaryStream(message);
        (void)GetMonitorCodeName(header.version);
        if (!CheckControlChecksum(header, message)) return 0;  // reported and ignored
        handleBody(header.version, message);
        FUZZ_CHECK(message.GetPos() <= message.GetUsedSize());
    } catch (const TopStreamException&) {
        // an incomplete package: reported and ignored
    }
    return 0;
}
