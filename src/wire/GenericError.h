#pragma once
// The body of an FI error response: a code and a text.
#include <cstdint>
#include <string>

#include "serialization/VondSerializeRoot.h"
#include "serialization/TopStream.h"
#include "serialization/TString.h"

namespace OrvProtocol {

namespace GenericErrorCode {
inline constexpr uint8_t Local = 0;                // local outcome of a failed blocking request
inline constexpr uint8_t UnknownInterface = 5;     // no callback took the message
inline constexpr uint8_t UnidentifiedClient = 15;  // request from an unknown sender
inline constexpr uint8_t OffsetTooLarge = 19;      // FI header offset beyond the body
}  // namespace GenericErrorCode

inline constexpr const char* kUnidentifiedClientText = "Unidentified client, access denied";
inline constexpr const char* kUnknownInterfaceText =
    "Got message with unknown interface in FiLayer::Receive() function";

class GenericError : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 56178;

    GenericError() = default;
    GenericError(uint8_t errorCode, const std::string& text);
    ~GenericError() override = default;

    // code (1 byte), then message as a length-prefixed string.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    uint8_t code = 0;
    TStringA message;
};

}  // namespace OrvProtocol
