// The Telnet/COM-PORT stream parser on arbitrary bytes, fed in pieces whose sizes come
// from the input, plus the escape/parse round trip of the data the input carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/common/Rfc2217Telnet.h"

namespace {

using namespace platform::rfc2217;

struct Sink : TelnetSink {
    void onData(const uint8_t* data, size_t length) override { this->data.append(data, data + length); }
    void onNegotiation(uint8_t verb, uint8_t) override {
        if (verb != kWill && verb != kWont && verb != kDo && verb != kDont) std::abort();
    }
    void onSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) override {
        if (length > TelnetParser::kMaxSubnegotiation) std::abort();
        // What the serial client does with COM-PORT answers: read the state or the rate.
        if (option == kOptionComPort && length >= 2) sum += payload[0] + payload[length - 1];
    }
    std::string data;
    unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 17;
    Sink sink;
    TelnetParser parser;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = at + piece <= size ? piece : size - at;
        parser.feed(data + at, n, sink);
    }
    // Escaped data parses back to itself.
    std::string escaped;
    appendEscaped(escaped, data, size);
    Sink back;
    TelnetParser again;
    again.feed(reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size(), back);
    if (back.data != std::string(data, data + size) || again.malformedCount() != 0) std::abort();
    return 0;
}
