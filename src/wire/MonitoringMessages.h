#pragma once
// The control messages of a monitored link: their codes and names, the 14-byte control
// header (laid out like an ORV header) with its checksum, the bodies, and the builder the
// link uses for every control message it sends.
#include <cstdint>

#include "wire/OrvHeader.h"
#include "serialization/VondSerializeRoot.h"
#include "serialization/TArray.h"
#include "serialization/TopStream.h"
#include "serialization/TString.h"

namespace OrvProtocol {

namespace MonitorCode {
inline constexpr uint8_t WhoAreYou = 1;
inline constexpr uint8_t Goodbye = 2;
inline constexpr uint8_t Negotiate = 3;
inline constexpr uint8_t Agree = 4;
inline constexpr uint8_t InvalidToken = 5;
inline constexpr uint8_t Greet = 6;
inline constexpr uint8_t LinkOk = 0x3F;  // the ping
inline constexpr uint8_t LinkMissing = 0x7F;
}  // namespace MonitorCode

// The name used in reports; empty for codes outside the table.
const wchar_t* GetMonitorCodeName(uint32_t code);

// Control header: byte 0 the code, size at offsets 6..7, checksum at 10..13, the rest 0.
// It is parsed and written as an OrvHeader whose `version` holds the code.
inline constexpr uint32_t kControlHeaderSize = OrvHeader::kSize;

// Sum of the bytes 0 .. used size - 1 except the checksum field 10 .. 13.
uint32_t ComputeControlChecksum(const TopStream& data);

// Whether a received control message passes its checksum: a checksum field of 0 is not
// checked.
bool CheckControlChecksum(const OrvHeader& controlHeader, const TopStream& data);

// Builds a control message in `stream`: `body` (may be null) at offset 14, then the header
// with `code`, size = 14 + body length and the control checksum. The used size becomes
// that size; the position is left behind the body.
void BuildControlMessage(TopStream& stream, uint8_t code, const VondSerializeRoot* body);

// The time-out triple both ends negotiate, in milliseconds.
class MonitorTimeout : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 3;

    MonitorTimeout() = default;
    MonitorTimeout(uint32_t localMs, uint32_t remoteMs, uint32_t lostMs)
        : local(localMs), remote(remoteMs), lost(lostMs) {}
    ~MonitorTimeout() override = default;

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint32_t local = 0;           // send a ping this long after the last frame sent
    uint32_t remote = 0;          // expect to hear from the other end within this
    uint32_t lost = 0;            // grace added to remote before the link counts as lost
    TArray<unsigned char> extra;  // carried and echoed, not interpreted
};

class MonitoredNegotiate : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 3;

    ~MonitoredNegotiate() override = default;
    // The version byte is optional on receipt (0 when missing).
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    MonitorTimeout timeouts;
    uint8_t version = 0;  // highest protocol version the sender offers
};

class MonitoredAgree : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 4;

    ~MonitoredAgree() override = default;
    // The token is optional on receipt (0 when missing).
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    MonitorTimeout timeouts;  // the values both ends are to use
    uint32_t token = 0;
};

class MonitoredGreet : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 6;

    ~MonitoredGreet() override = default;
    // The token is optional on receipt (0 when missing).
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint32_t token = 0;
};

// The identity of one end of a link.
class MonitoredWhoAreYou : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 1;

    ~MonitoredWhoAreYou() override = default;
    // Server info text, value and version are read only while bytes remain before the
    // used size; missing ones read as empty and 0.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint32_t sessionId = 0;  // the sender's running instance
    uint32_t reserved = 0;   // carried and echoed
    TStringA name;           // station name
    TStringA serverInfoText;
    uint16_t serverInfoValue = 0;
    uint8_t version = 0;  // highest protocol version the sender offers
};

}  // namespace OrvProtocol
