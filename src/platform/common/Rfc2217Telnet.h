#pragma once
// Telnet byte-stream handling for the COM-PORT option (RFC 2217): the receive-side parser
// (data, option negotiation, subnegotiations, IAC doubling) and the send-side encoders.
// Used by the networked serial device and by the radio-module simulator's server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::rfc2217 {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kOptionBinary = 0;
constexpr uint8_t kOptionSuppressGoAhead = 3;
constexpr uint8_t kOptionComPort = 44;

// COM-PORT commands as the client sends them; the server answers with the code + 100.
constexpr uint8_t kSignature = 0;
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kFlowControlSuspend = 8;
constexpr uint8_t kFlowControlResume = 9;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr uint8_t kControlNoFlow = 1;
constexpr uint8_t kControlXonXoff = 2;
constexpr uint8_t kControlHardware = 3;
constexpr uint8_t kControlBreakOn = 5;
constexpr uint8_t kControlBreakOff = 6;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;

// PURGE-DATA values.
constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;

// Modem-state bits (the same bits as the Win32 MS_* values for the line states).
constexpr uint8_t kModemCd = 0x80;
constexpr uint8_t kModemRi = 0x40;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemCts = 0x10;
constexpr uint8_t kModemDeltaCd = 0x08;
constexpr uint8_t kModemRiTrailingEdge = 0x04;
constexpr uint8_t kModemDeltaDsr = 0x02;
constexpr uint8_t kModemDeltaCts = 0x01;

class TelnetSink {
public:
    virtual ~TelnetSink() = default;
    virtual void onData(const uint8_t* data, size_t length) = 0;
    // verb is kWill, kWont, kDo or kDont.
    virtual void onNegotiation(uint8_t verb, uint8_t option) = 0;
    // payload excludes the option byte, IAC doubling already undone.
    virtual void onSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) = 0;
};

class TelnetParser {
public:
    // Longest subnegotiation kept; longer ones are dropped as malformed.
    static constexpr size_t kMaxSubnegotiation = 256;

    void feed(const uint8_t* data, size_t length, TelnetSink& sink);
    // Protocol faults seen so far (stray SE, broken or oversized subnegotiations).
    uint32_t malformedCount() const { return m_malformed; }

private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac };
    void handleIacCommand(uint8_t byte);

    State m_state = State::Data;
    uint8_t m_verb = 0;
    uint8_t m_sb_option = 0;
    bool m_sb_overflow = false;
    std::vector<uint8_t> m_sb;
    uint32_t m_malformed = 0;
};

// Appends data with every 0xFF doubled.
void appendEscaped(std::string& out, const uint8_t* data, size_t length);
std::string negotiation(uint8_t verb, uint8_t option);
// IAC SB COM-PORT command value... IAC SE, value escaped.
std::string comPortCommand(uint8_t command, const uint8_t* value, size_t length);
std::string comPortCommand(uint8_t command, uint8_t value);
std::string comPortBaudRate(uint8_t command, uint32_t rate);

}  // namespace platform::rfc2217
