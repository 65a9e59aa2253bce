#pragma once
// The fixed 28-byte header in front of every trace record.
#include "serialization/TSyncTime.h"
#include "serialization/VondSerializeRoot.h"

namespace CommonTypes {

class TraceHeader : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 1040;
    static constexpr uint32_t kSize = 28;

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    bool operator==(const TraceHeader& o) const {
        return m_header_word == o.m_header_word && m_time == o.m_time && m_payload_type == o.m_payload_type &&
               m_trace_code == o.m_trace_code && m_kind == o.m_kind && m_word18 == o.m_word18 &&
               m_byte20 == o.m_byte20 && m_byte21 == o.m_byte21 && m_word22 == o.m_word22 && m_dword24 == o.m_dword24;
    }

    // Fields in wire order; this library fills only the payload type, code and kind.
    uint32_t m_header_word = 0;
    TSyncTime m_time;
    uint16_t m_payload_type = 0;  // type code of the payload's content
    uint16_t m_trace_code = 0;
    uint16_t m_kind = 0;
    uint16_t m_word18 = 0;
    uint8_t m_byte20 = 0;
    uint8_t m_byte21 = 0;
    uint16_t m_word22 = 0;
    uint32_t m_dword24 = 0;
};

}  // namespace CommonTypes
