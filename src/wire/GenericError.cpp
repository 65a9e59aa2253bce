#include "wire/GenericError.h"

namespace OrvProtocol {

GenericError::GenericError(uint8_t errorCode, const std::string& text) : code(errorCode) {
    message.assign(text);
}

void GenericError::ParseBinaryStream(TopStream& stream) {
    code = stream.ReadUInt8();
    message.ParseBinaryStream(stream);
}

void GenericError::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt8(code);
    message.WriteBinaryStream(stream);
}

}  // namespace OrvProtocol
