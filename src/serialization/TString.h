#pragma once
// Length-prefixed strings: a 32-bit byte count, then the characters, no terminator.
// TStringW holds 16-bit code units (wchar_t is 32 bits wide on Linux).
#include <string>

#include "serialization/VondSerializeRoot.h"

class TStringA : public std::string, public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 21;

    using std::string::string;
    TStringA() = default;
    TStringA(const std::string& s) : std::string(s) {}
    TStringA(std::string&& s) : std::string(std::move(s)) {}
    using std::string::operator=;

    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }
};

class TStringW : public std::u16string, public DeviceValueType {
public:
    static constexpr uint16_t kTypeId = 22;

    using std::u16string::u16string;
    TStringW() = default;
    TStringW(const std::u16string& s) : std::u16string(s) {}
    TStringW(std::u16string&& s) : std::u16string(std::move(s)) {}
    using std::u16string::operator=;

    // An odd byte count leaves its last byte out of the string but is skipped all the same.
    void ParseBinaryStream(TopStream& stream) override;
    void WriteBinaryStream(TopStream& stream) const override;
    uint16_t GetTypeId() const override { return kTypeId; }
};
