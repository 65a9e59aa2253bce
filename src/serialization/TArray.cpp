/*
 * Moves a byte array to and from a stream as a 32-bit count and the bytes.
 */
#include "serialization/TArray.h"

#include <algorithm>
#include <limits>

void TArray<unsigned char>::ParseBinaryStream(TopStream& stream) {
    const uint32_t count = stream.ReadUInt32();
    // Checked before the resize, so a corrupt count throws without a huge allocation and leaves
    // the array as it was.
    if (uint64_t{stream.GetPos()} + count > stream.GetUsedSize())
        throw TopStreamException(TopStreamException::kReadOverflow);
    resize(count);
    stream.Read(data(), count);
}

void TArray<unsigned char>::WriteBinaryStream(TopStream& stream) const {
    if (size() > std::numeric_limits<uint32_t>::max()) throw TopStreamException(TopStreamException::kWriteOverflow);
    const uint32_t count = static_cast<uint32_t>(size());
    stream.WriteUInt32(count);
    // Cannot wrap, as the stream keeps its position within its capacity.
    const uint32_t room = stream.GetCapacity() - stream.GetPos();
    const uint32_t fits = std::min(count, room);
    stream.Write(data(), fits);
    if (fits < count) throw TopStreamException(TopStreamException::kWriteOverflow);
}
