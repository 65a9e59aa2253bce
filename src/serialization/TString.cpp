#include "serialization/TString.h"

#include <limits>

namespace {

// Reads the length prefix and checks that a body of that length lies inside the stream.
// Beyond the capacity is the classic failure; beyond the used size is refused as well, so
// that a bad length never picks up stale bytes of a reused stream.
uint32_t readBodyLength(TopStream& stream) {
    const uint32_t length = stream.ReadUInt32();
    const uint64_t end = uint64_t{stream.GetPos()} + length;
    if (end > stream.GetCapacity()) throw TopStreamException(TopStreamException::kMovePosOverflow);
    if (end > stream.GetUsedSize()) throw TopStreamException(TopStreamException::kReadOverflow);
    return length;
}

void checkRoom(const TopStream& stream, uint64_t bytes) {
    if (uint64_t{stream.GetPos()} + bytes > stream.GetCapacity())
        throw TopStreamException(TopStreamException::kWriteOverflow);
}

}  // namespace

void TStringA::ParseBinaryStream(TopStream& stream) {
    const uint32_t length = readBodyLength(stream);
    assign(reinterpret_cast<const char*>(stream.GetBuffer() + stream.GetPos()), length);
    stream.MovePos(length);
}

void TStringA::WriteBinaryStream(TopStream& stream) const {
    if (size() > std::numeric_limits<uint32_t>::max()) throw TopStreamException(TopStreamException::kWriteOverflow);
    stream.WriteUInt32(static_cast<uint32_t>(size()));
    stream.Write(data(), static_cast<uint32_t>(size()));
}

void TStringW::ParseBinaryStream(TopStream& stream) {
    const uint32_t length = readBodyLength(stream);
    const uint8_t* p = stream.GetBuffer() + stream.GetPos();
    std::u16string units(length / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    static_cast<std::u16string&>(*this) = std::move(units);
    stream.MovePos(length);
}

void TStringW::WriteBinaryStream(TopStream& stream) const {
    const uint64_t bytes = uint64_t{size()} * 2;
    if (bytes > std::numeric_limits<uint32_t>::max()) throw TopStreamException(TopStreamException::kWriteOverflow);
    stream.WriteUInt32(static_cast<uint32_t>(bytes));
    // The body is written whole or not at all.
    checkRoom(stream, bytes);
    for (char16_t unit : *this) stream.WriteUInt16(static_cast<uint16_t>(unit));
}
