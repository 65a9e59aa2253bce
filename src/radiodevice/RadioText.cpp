#include "radiodevice/RadioText.h"

#include <charconv>
#include <regex>

namespace OrvStack {

const RadioRate kRadioRates[kRadioRateCount] = {
    {0, 230400}, {1, 115200}, {23, 9600},  {11, 19200}, {3, 57600},
    {5, 38400},  {7, 28800},  {15, 14400}, {95, 2400},  {191, 1200},
};

int32_t RadioRateIndex(uint32_t rate) {
    for (size_t i = 0; i < kRadioRateCount; ++i) {
        if (kRadioRates[i].rate == rate) return static_cast<int32_t>(i);
    }
    return -1;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ParseHexAnswer(const char* text, size_t length, uint8_t* value) {
    size_t i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    int result = 0;
    size_t digits = 0;
    while (i < length && digits < 2) {
        const int d = hexDigit(text[i]);
        if (d < 0) break;
        result = result * 16 + d;
        ++digits;
        ++i;
    }
    if (digits == 0) return false;
    *value = static_cast<uint8_t>(result);
    return true;
}

InfoParse ParseInfoLine(const std::string& line, RadioInfo* info) {
    static const std::regex pattern("WIT(\\d+) v(\\d+)\\.(\\d+) .*", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) return InfoParse::NoMatch;
    info->captures = match.size() - 1;
    if (match.size() != 4) return InfoParse::WrongCaptures;
    int32_t numbers[3] = {};
    for (size_t g = 0; g < 3; ++g) {
        const std::string text = match[g + 1].str();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numbers[g]);
        if (ec != std::errc() || end != text.data() + text.size()) return InfoParse::OutOfRange;
    }
    info->model = numbers[0];
    info->major = numbers[1];
    info->minor = numbers[2];
    info->matched = match[0].str();
    return InfoParse::Ok;
}

}  // namespace OrvStack
