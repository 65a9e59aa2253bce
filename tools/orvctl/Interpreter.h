// The commands of orvctl on one connection: parsing, the calls into the library, and what
// is printed. A command is one line of the dispatch table in Interpreter.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvctl {

using Words = std::vector<std::string>;

// A malformed argument; the text names it. The command's usage line follows it.
struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `what` names the argument in the message: "interface '300' is not a number from 0 to 255".
uint32_t Number(const std::string& text, uint32_t max, const std::string& what);
std::vector<uint8_t> HexBytes(const std::string& text, const std::string& what);
// Throws unless words.size() - 1 (the arguments after the verb) is within [least, most].
void ArgumentCount(const Words& words, size_t least, size_t most);

Words Split(const std::string& line);

// Events and traces printed since the start, for the demo's checks.
uint32_t EventCount();
uint32_t TraceCount();

class Host {
public:
    ~Host() { Disconnect(); }

    // One command line; its exit code (kExitOk when it worked).
    int Run(const Words& words, bool* quit);

    uint32_t Handle() const { return m_handle; }
    uint16_t Address() const { return m_address; }
    void Disconnect();

    // The commands (words[0] is the verb).
    int Connect(const Words& w);
    int Info();
    int Request(const Words& w);
    int Event(const Words& w);
    int Device(const Words& w);
    int Listen(const Words& w);
    int Traces(const Words& w);
    int Timeout(const Words& w);
    int Raw(const Words& w);
    int Switch(const Words& w);

    // The response of the last request and the last switch (for the demo's checks).
    int32_t last_code = 0;
    uint8_t last_result = 0;
    std::vector<uint8_t> last_payload;
    int32_t last_switch = 0;

private:
    int Check(const char* what, int32_t code);
    std::string NotConnectedHint(int32_t code) const;
    int ConnectIp(const Words& w);
    int ConnectRadio(const Words& w);
    // Activates h with the traces of the attempt collected into *traces.
    int32_t Activate(uint32_t h, uint16_t* address, std::vector<std::string>* traces);
    void Connected(uint32_t h, uint16_t a, const std::string& where);

    uint32_t m_handle = 0;
    uint16_t m_address = 0;
    uint32_t m_connect_timeout_ms = 5000;
};

}  // namespace orvctl
