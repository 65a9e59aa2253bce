#pragma once
// Parsing of what the radio module prints: query answers and the info line after a reset.
#include <cstddef>
#include <cstdint>
#include <string>

namespace OrvStack {

// A query answer read the way "%02x" reads it: leading white space skipped, then one or
// two hexadecimal digits. False when no digit follows.
bool ParseHexAnswer(const char* text, size_t length, uint8_t* value);

struct RadioInfo {
    int32_t model = 0;
    int32_t major = 0;
    int32_t minor = 0;
    std::string matched;  // from "WIT" to the end of the line
    size_t captures = 0;
};

enum class InfoParse { Ok, NoMatch, WrongCaptures, OutOfRange };

// Searches the info line for "WIT<model> v<major>.<minor> ...".
InfoParse ParseInfoLine(const std::string& line, RadioInfo* info);

// The ten serial rates in detection order, with the module's code for each.
struct RadioRate {
    uint8_t code;
    uint32_t rate;
};
constexpr size_t kRadioRateCount = 10;
extern const RadioRate kRadioRates[kRadioRateCount];
// Index of a line rate in the table, -1 when it is not there.
int32_t RadioRateIndex(uint32_t rate);

}  // namespace OrvStack
