/*
 * Moves the trace header to and from a stream field by field, so struct padding never reaches the
 * wire; both methods must keep the same order.
 */
#include "serialization/TraceHeader.h"

namespace CommonTypes {

// A short stream throws midway, with the earlier fields already replaced.
void TraceHeader::ParseBinaryStream(TopStream& stream) {
    m_header_word = stream.ReadUInt32();
    // The other fields take 20 bytes, which leaves 8 of the 28 for the time.
    m_time.ParseBinaryStream(stream);
    m_payload_type = stream.ReadUInt16();
    m_trace_code = stream.ReadUInt16();
    m_kind = stream.ReadUInt16();
    m_word18 = stream.ReadUInt16();
    m_byte20 = stream.ReadUInt8();
    m_byte21 = stream.ReadUInt8();
    m_word22 = stream.ReadUInt16();
    m_dword24 = stream.ReadUInt32();
}

void TraceHeader::WriteBinaryStream(TopStream& stream) const {
    stream.WriteUInt32(m_header_word);
    m_time.WriteBinaryStream(stream);
    stream.WriteUInt16(m_payload_type);
    stream.WriteUInt16(m_trace_code);
    stream.WriteUInt16(m_kind);
    stream.WriteUInt16(m_word18);
    stream.WriteUInt8(m_byte20);
    stream.WriteUInt8(m_byte21);
    stream.WriteUInt16(m_word22);
    stream.WriteUInt32(m_dword24);
}

}  // namespace CommonTypes
