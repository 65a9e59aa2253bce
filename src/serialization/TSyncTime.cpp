/*
 * Reads and writes the two words in the same order, which both methods must keep.
 */
#include "serialization/TSyncTime.h"

namespace CommonTypes {

void TSyncTime::ParseBinaryStream(TopStream& stream) {
    // Stored at once, so a failure in the second read leaves the new first word beside the old
    // second one.
    m_first_word = stream.ReadUInt32();
    m_second_word = stream.ReadUInt32();
}

void TSyncTime::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(m_first_word);
    stream.WriteUInt32(m_second_word);
}

}  // namespace CommonTypes
