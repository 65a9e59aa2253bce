#pragma once
// Bytes for the wire-format tests: hex text both ways, and streams holding given bytes.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "serialization/TopStream.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// "01 ab ff": two lower-case digits a byte, a space between.
inline std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// The bytes of hex text; spaces between digit pairs are optional. Throws on anything else
// so a typo in a table fails loudly.
inline Bytes FromHex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit: " + std::string(1, c));
    };
    Bytes bytes;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) throw std::invalid_argument("odd number of hex digits");
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        i += 2;
    }
    return bytes;
}

// A stream holding exactly the given bytes, positioned at 0, with room to spare.
inline TopStream StreamOf(const Bytes& bytes, uint32_t capacity = 128) {
    TopStream s(capacity);
    s.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    s.SetPos(0);
    return s;
}

// What has been written to the stream.
inline Bytes UsedBytes(const TopStream& s) {
    return Bytes(s.GetBuffer(), s.GetBuffer() + s.GetUsedSize());
}

// The text of the stream error the action raises, or "no failure".
inline std::string StreamFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const TopStreamException& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace testsupport
