#pragma once
// The record in which every trace is delivered: a TraceHeader, then a payload blob that
// holds the trace text as a serialized TStringA.
#include <string_view>

#include "serialization/TBlob.h"
#include "serialization/TraceHeader.h"
#include "serialization/VondSerializeRoot.h"

namespace Supervisor {

// The trace code of every text trace.
constexpr uint16_t kTextTraceCode = 1003;

class TraceEvent : public DeviceFuncBase {
public:
    TraceEvent() = default;
    // The payload becomes a copy of the stream: its capacity, all its bytes, used size
    // and position.
    TraceEvent(const CommonTypes::TraceHeader& header, const TopStream& payload);
    TraceEvent(const CommonTypes::TraceHeader& header, TBlob&& payload);

    // A text trace: code 1003, payload type TStringA, the given kind, all else 0.
    static TraceEvent FromText(std::string_view text, uint16_t kind);

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;

    bool IsEvent() const override { return true; }
    int8_t GetChannel() const override { return -1; }
    bool NeedsResponse() const override { return false; }

    // The text of a text trace, read from the payload.
    std::string Text() const;

    CommonTypes::TraceHeader m_header;
    TBlob m_payload;
};

}  // namespace Supervisor
