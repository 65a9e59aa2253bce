// A run of received frame headers through the link's acceptance check. The first two
// bytes are the expected counter the link starts with; every further 4 bytes are one
// frame header.
#include <string>

#include "FuzzSupport.h"
#include "wire/TcpHeader.h"

using namespace OrvProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopStream stream = fuzz::receivedStream(data, size);
    try {
        uint16_t expected = stream.ReadUInt16();
        std::string report;
        while (stream.GetUsedSize() - stream.GetPos() >= TcpHeader::kSize) {
            TcpHeader header;
            header.ParseBinaryStream(stream);
            const uint16_t before = expected;
            const bool accepted = OrvStack::CheckMonitorHeader(header, expected, report);
            FUZZ_CHECK(accepted == report.empty());
            if (!accepted || header.version < TcpHeader::kCountedVersion)
                FUZZ_CHECK(expected == before);
            else
                FUZZ_CHECK(expected == static_cast<uint16_t>(header.Counter() + 1));
            if (accepted && header.version < TcpHeader::kCountedVersion) FUZZ_CHECK(header.HasMarker());
            FUZZ_CHECK(!accepted || header.version <= TcpHeader::kMaxVersion);

            // The header a sender builds for the same frame is accepted by a fresh receiver.
            const TcpHeader sent(header.Kind(), header.version & 3, header.Tag(), header.Counter());
            uint16_t receiver = header.Counter();
            std::string ignored;
            FUZZ_CHECK(OrvStack::CheckMonitorHeader(sent, receiver, ignored));
        }
    } catch (const TopStreamException&) {
        // fewer than two bytes
    }
    return 0;
}
