#include "Output.h"

#include <cstdio>
#include <mutex>

#include "orvclient/orvclient.h"

namespace orvctl {

namespace {

std::mutex g_print;

void Emit(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> g(g_print);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void Print(const std::string& text) {
    Emit(stdout, text);
}

void Error(const std::string& text) {
    Emit(stderr, text);
}

std::string Hex(const uint8_t* bytes, size_t n, size_t limit) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n && i < limit; ++i) {
        if (i != 0) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    if (n > limit) s += " ... (" + std::to_string(n) + " bytes)";
    return s.empty() ? "(none)" : s;
}

std::string Code(int32_t code) {
    return std::to_string(code) + " (" + OrvResultName(code) + ")";
}

}  // namespace orvctl
