/*
 * Adds value behaviour and position arithmetic to the byte stream it derives from. Writing leaves
 * the blob's own position alone; parsing replaces the whole content and starts again at 0.
 */
#include "serialization/TBlob.h"

#include <stdexcept>
#include <utility>

TBlob::TBlob(uint32_t n, const void* source) {
    AssignStorage(n, source);
}

uint8_t* TBlob::PosPointer() {
    return GetBuffer() + GetPos();
}

uint32_t TBlob::FreeSpace() const {
    return GetPos() >= GetCapacity() ? 0 : GetCapacity() - GetPos();
}

uint32_t TBlob::UnreadSize() const {
    // The position may lie beyond the used size, where the subtraction would wrap: position 8 with
    // 5 used gives 0.
    return GetPos() >= GetUsedSize() ? 0 : GetUsedSize() - GetPos();
}

bool TBlob::Advance(uint32_t n) {
    // With capacity 10 and position 8, Advance(2) succeeds at 10; Advance(5) also ends at 10 but
    // returns false and leaves the used size alone.
    if (uint64_t{GetPos()} + n > GetCapacity()) {
        SetPos(GetCapacity());
        return false;
    }
    SetPos(GetPos() + n);
    if (GetUsedSize() < GetPos()) SetUsedSize(GetPos());
    return true;
}

void TBlob::ParseBinaryStream(TopStream& stream) {
    const uint32_t length = stream.ReadUInt32();
    // Bounds the allocation only; a length beyond the bytes left is caught by the Read below.
    if (length > stream.GetCapacity()) throw std::runtime_error(kParsedLengthTooBig);
    // Fill a new buffer first, so that a short source leaves this blob as it was.
    TopStream storage(length, TopStream::kNoFill);  // Read fills all of it
    stream.Read(storage.GetBuffer(), length);
    storage.SetUsedSize(length);
    static_cast<TopStream&>(*this) = std::move(storage);
}

void TBlob::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(GetUsedSize());
    stream.Write(GetBuffer(), GetUsedSize());
}
