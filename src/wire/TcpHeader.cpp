#include "wire/TcpHeader.h"

#include "runtime/TextFormat.h"

namespace OrvProtocol {

TcpHeader::TcpHeader(uint8_t kind, uint8_t frameVersion, uint32_t tag, uint16_t counter)
    : kindByte(static_cast<uint8_t>((tag << 4) | kind)), version(frameVersion) {
    if (frameVersion < kCountedVersion) {
        low = kMarker0;
        high = kMarker1;
    } else {
        low = static_cast<uint8_t>(counter);
        high = static_cast<uint8_t>(counter >> 8);
    }
}

void TcpHeader::ParseBinaryStream(TopStream& stream) {
    low = stream.ReadUInt8();
    high = stream.ReadUInt8();
    kindByte = stream.ReadUInt8();
    version = stream.ReadUInt8();
}

void TcpHeader::WriteBinaryStream(TopStream& stream) const {
    const uint8_t bytes[kSize] = {low, high, kindByte, version};
    stream.Write(bytes, kSize);
}

}  // namespace OrvProtocol

namespace OrvStack {

namespace {
constexpr const char* kFunction = "OrvStack::MonitoredLink::CheckMonitorHeader";
}

bool CheckMonitorHeader(const OrvProtocol::TcpHeader& header, uint16_t& expectedCounter, std::string& report) {
    report.clear();
    if (header.version > OrvProtocol::TcpHeader::kMaxVersion) {
        report = runtime::FormatNarrow("%s: Unsupported protocol version %d", kFunction, header.version);
        return false;
    }
    if (header.version < OrvProtocol::TcpHeader::kCountedVersion) {
        if (header.HasMarker()) return true;
        report = runtime::FormatNarrow("%s: Marker bytes incorrect in protocol version 0. Frame discarded.", kFunction);
        return false;
    }
    const uint16_t counter = header.Counter();
    const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(counter - expectedCounter));
    if (ahead >= 0) {
        expectedCounter = static_cast<uint16_t>(counter + 1);
        return true;
    }
    report = runtime::FormatNarrow("%s: Repeated counted frame. Frame discarded. Last: %d New: %d", kFunction,
                                   expectedCounter, counter);
    return false;
}

}  // namespace OrvStack
