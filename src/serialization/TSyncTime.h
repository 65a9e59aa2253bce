#pragma once
// Two 32-bit words of time, first word first.
#include "serialization/VondSerializeRoot.h"

namespace CommonTypes {

class TSyncTime : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 30;

    TSyncTime() = default;
    TSyncTime(uint32_t firstWord, uint32_t secondWord) : m_firstWord(firstWord), m_secondWord(secondWord) {}

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    bool operator==(const TSyncTime& other) const
    {
        return m_firstWord == other.m_firstWord && m_secondWord == other.m_secondWord;
    }

    uint32_t m_firstWord = 0;
    uint32_t m_secondWord = 0;
};

}  // namespace CommonTypes
