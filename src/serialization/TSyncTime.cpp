#include "serialization/TSyncTime.h"

namespace CommonTypes {

void TSyncTime::ParseBinaryStream(TopStream& stream)
{
    m_firstWord = stream.ReadUInt32();
    m_secondWord = stream.ReadUInt32();
}

void TSyncTime::WriteBinaryStream(TopStream& stream) const
{
    stream.WriteUInt32(m_firstWord);
    stream.WriteUInt32(m_secondWord);
}

}  // namespace CommonTypes
