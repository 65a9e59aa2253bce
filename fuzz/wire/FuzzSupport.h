#pragma once
// Shared bits of the wire fuzzers: received data arrives in a pooled 65535-byte stream, so
// the fuzzers parse from one of those; a broken invariant is a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serialization/TopStream.h"

namespace fuzz {

inline constexpr uint32_t kStreamCapacity = 65535;

// A stream of the pool's capacity holding the input (cut at the capacity), position 0.
inline TopStream receivedStream(const uint8_t* data, size_t size) {
    TopStream stream(kStreamCapacity);
    const uint32_t n = size < kStreamCapacity ? static_cast<uint32_t>(size) : kStreamCapacity;
    // Bytes beyond the data must never be read: fill them with a pattern a parser would
    // notice if it took them.
    std::memset(stream.GetBuffer(), 0xA5, kStreamCapacity);
    if (n) stream.Write(data, n);
    stream.SetPos(0);
    return stream;
}

#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

}  // namespace fuzz
