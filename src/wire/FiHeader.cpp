#include "wire/FiHeader.h"

#include <iterator>

namespace OrvProtocol {

void FiHeader::ParseBinaryStream(TopStream& stream) {
    interfaceId = stream.ReadUInt8();
    messageType = stream.ReadUInt8();
    messageId = stream.ReadUInt8();
    timeout = stream.ReadUInt16();
    handler = stream.ReadUInt8();
    result = stream.ReadUInt8();
    offset = stream.ReadUInt8();
}

void FiHeader::WriteBinaryStream(TopStream& stream) const {
    const uint8_t bytes[kSize] = {interfaceId,
                                  static_cast<uint8_t>(messageType),
                                  messageId,
                                  static_cast<uint8_t>(timeout),
                                  static_cast<uint8_t>(timeout >> 8),
                                  handler,
                                  static_cast<uint8_t>(result),
                                  offset};
    stream.Write(bytes, kSize);
}

namespace {

constexpr const wchar_t* kMessageTypeNames[] = {L"None", L"Request", L"Response", L"D-Event", L"C-Event"};

// The spelling of 9 is the instrument's own; hosts match on these texts.
constexpr const wchar_t* kResultNames[] = {
    L"Ok",
    L"Failed",
    L"Busy",
    L"Aborted",
    L"TimeOut",
    L"ProtocolError",
    L"HardwareError",
    L"RuntimeError",
    L"PermanentHardwareError",
    L"CriticialExepctionError",
    L"ClientSoftwareError",
};

}  // namespace

const wchar_t* GetMessageTypeName(uint32_t value) {
    return value < std::size(kMessageTypeNames) ? kMessageTypeNames[value] : L"Unknown";
}

const wchar_t* GetResultName(uint32_t value) {
    return value < std::size(kResultNames) ? kResultNames[value] : L"Unknown";
}

}  // namespace OrvProtocol
