// The module's info line (as much as the command layer keeps of it: 99 bytes) and its
// query answers (at most 4 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "radiodevice/RadioText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    uint8_t value = 0;
    OrvStack::ParseHexAnswer(text, size < 4 ? size : 4, &value);

    std::string line(text, size < 99 ? size : 99);
    line = line.substr(0, line.find('\0'));  // the info string is a C string
    OrvStack::RadioInfo info;
    if (OrvStack::ParseInfoLine(line, &info) == OrvStack::InfoParse::Ok) {
        if (info.matched.rfind("WIT", 0) != 0 || info.matched.size() > line.size()) std::abort();
        if (info.model < 0 || info.major < 0 || info.minor < 0) std::abort();
    }
    return 0;
}
