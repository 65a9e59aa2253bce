#pragma once
// The 8-byte FI header at offset 14 of every ORV packet whose type is 0, its message
// types and results, and the names under which they appear in traces.
#include <cstdint>

#include "serialization/VondSerializeRoot.h"
#include "serialization/TopStream.h"

namespace OrvProtocol {

namespace FiMessageType {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t Request = 1;
inline constexpr uint32_t Response = 2;
inline constexpr uint32_t DEvent = 3;
inline constexpr uint32_t CEvent = 4;
}  // namespace FiMessageType

namespace FiResult {
inline constexpr uint32_t Ok = 0;
inline constexpr uint32_t Failed = 1;
inline constexpr uint32_t Busy = 2;
inline constexpr uint32_t Aborted = 3;
inline constexpr uint32_t TimeOut = 4;
inline constexpr uint32_t ProtocolError = 5;
inline constexpr uint32_t HardwareError = 6;
inline constexpr uint32_t RuntimeError = 7;
inline constexpr uint32_t PermanentHardwareError = 8;
inline constexpr uint32_t CriticalExceptionError = 9;
inline constexpr uint32_t ClientSoftwareError = 10;
// A blocking request ended because the connection was lost; it has no name of its own.
inline constexpr uint32_t ConnectionLost = 13;
}  // namespace FiResult

class FiHeader : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 44514;
    static constexpr uint32_t kSize = 8;
    // Offset of the FI header inside an ORV packet.
    static constexpr uint32_t kPacketOffset = 14;

    ~FiHeader() override = default;

    // The 8 bytes in wire order at the stream's position; a read past the used size throws
    // and fields read before it keep their new values.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint8_t interfaceId = 0;
    uint32_t messageType = 0;  // one byte on the wire
    uint8_t messageId = 0;
    uint16_t timeout = 0;  // seconds; 0 = the operation's default
    uint8_t handler = 0;
    uint32_t result = 0;  // one byte on the wire
    uint8_t offset = 0;   // body bytes skipped before delivery
};

// Trace names; "Unknown" for values outside the tables.
const wchar_t* GetMessageTypeName(uint32_t value);
const wchar_t* GetResultName(uint32_t value);

}  // namespace OrvProtocol
