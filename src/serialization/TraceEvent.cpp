/*
 * Builds a trace record, serializes it and reads it back. FromText() packs a string into a payload
 * blob behind a header that names the payload's type, and Text() unpacks it. Parsing and writing
 * must both keep the header ahead of the payload.
 */
#include "serialization/TraceEvent.h"

#include <limits>
#include <utility>

#include "serialization/TString.h"

namespace Supervisor {

TraceEvent::TraceEvent(const CommonTypes::TraceHeader& header, const TopStream& payload)
    : m_header(header), m_payload(payload) {}

TraceEvent::TraceEvent(const CommonTypes::TraceHeader& header, TBlob&& payload)
    : m_header(header), m_payload(std::move(payload)) {}

TraceEvent TraceEvent::FromText(std::string_view text, uint16_t kind) {
    // Size + 4 must fit in 32 bits, or the cast below would cut the capacity.
    if (text.size() > std::numeric_limits<uint32_t>::max() - 4)
        throw TopStreamException(TopStreamException::kWriteOverflow);
    const TStringA string(text);
    TBlob payload(static_cast<uint32_t>(text.size() + 4));
    string.WriteBinaryStream(payload);

    CommonTypes::TraceHeader header;
    header.m_payload_type = TStringA::kTypeId;
    header.m_trace_code = kTextTraceCode;
    header.m_kind = kind;
    return TraceEvent(header, std::move(payload));
}

void TraceEvent::ParseBinaryStream(TopStream& stream) {
    m_header.ParseBinaryStream(stream);
    m_payload.ParseBinaryStream(stream);
}

void TraceEvent::WriteBinaryStream(TopStream& stream) const {
    m_header.WriteBinaryStream(stream);
    m_payload.WriteBinaryStream(stream);
}

std::string TraceEvent::Text() const {
    // Parsing moves the position, which this const method may not do to m_payload, so it works on
    // a copy.
    TopStream copy(m_payload);
    copy.SetPos(0);
    TStringA text;
    text.ParseBinaryStream(copy);
    return text;
}

}  // namespace Supervisor
