/*
 * A small time value that serializes itself and reports its type id both as a constant and through
 * the virtual call.
 */
#pragma once
// Two 32-bit words of time, first word first.
#include "serialization/VondSerializeRoot.h"

namespace CommonTypes {

class TSyncTime : public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 30;

    TSyncTime() = default;
    TSyncTime(uint32_t firstWord, uint32_t secondWord) : m_first_word(firstWord), m_second_word(secondWord) {}

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }

    // Compares the words exactly; no ordering is defined, so neither word ranks above the other
    // here.
    bool operator==(const TSyncTime& other) const {
        return m_first_word == other.m_first_word && m_second_word == other.m_second_word;
    }

    uint32_t m_first_word = 0;
    uint32_t m_second_word = 0;
};

}  // namespace CommonTypes
