#pragma once
// A counted array of bytes: a 32-bit element count, then the bytes.
#include <vector>

#include "serialization/VondSerializeRoot.h"

template <typename T>
class TArray;

template <>
class TArray<unsigned char> : public std::vector<unsigned char>, public VondSerializeRoot {
public:
    using std::vector<unsigned char>::vector;
    TArray() = default;

    void ParseBinaryStream(TopStream& stream) override;
    // Bytes that do not fit are not written: the count and the bytes up to the capacity
    // are, and then the write fails.
    void WriteBinaryStream(TopStream& stream) const override;
};
