/*
 * Decodes a Telnet byte stream into sink callbacks and builds the escaped byte strings for the
 * sending side. The parser is a state machine fed chunk by chunk: plain bytes go straight to the
 * sink, while an IAC leads into a command, a negotiation or a subnegotiation that is buffered
 * until its IAC SE. State, verb and buffer live in the parser between calls, so a sequence may be
 * split at any byte. The encoders keep no state and share one escaping routine.
 */
#include "platform/common/Rfc2217Telnet.h"

namespace platform::rfc2217 {

void TelnetParser::handleIacCommand(uint8_t byte) {
    switch (byte) {
        case kWill:
        case kWont:
        case kDo:
        case kDont:
            m_verb = byte;
            m_state = State::Verb;
            break;
        case kSb:
            // Buffer and overflow flag are reset together, so an earlier oversized subnegotiation
            // cannot spoil this one.
            m_sb.clear();
            m_sb_overflow = false;
            m_state = State::SbOption;
            break;
        case kSe:
            ++m_malformed;  // SE without SB
            m_state = State::Data;
            break;
        default:
            m_state = State::Data;  // NOP, GA, AYT, ...: nothing to do for a serial line
            break;
    }
}

void TelnetParser::feed(const uint8_t* data, size_t length, TelnetSink& sink) {
    size_t i = 0;
    while (i < length) {
        const uint8_t byte = data[i];
        switch (m_state) {
            case State::Data: {
                size_t run = i;
                while (run < length && data[run] != kIac) ++run;
                // Passes a pointer into the caller's buffer; a run ends at an IAC or at the end of
                // the chunk, so chunk borders show up as separate onData calls.
                if (run > i) sink.onData(data + i, run - i);
                i = run;
                if (i < length) {
                    m_state = State::Iac;
                    ++i;
                }
                // Skips the shared increment below, because i already stands on the next unread
                // byte.
                continue;
            }
            case State::Iac:
                if (byte == kIac) {
                    // A doubled IAC is one data byte of 255, delivered in a call of its own.
                    sink.onData(&byte, 1);
                    m_state = State::Data;
                } else {
                    handleIacCommand(byte);
                }
                break;
            case State::Verb:
                m_state = State::Data;
                sink.onNegotiation(m_verb, byte);
                break;
            case State::SbOption:
                if (byte == kIac) {
                    // No option byte: a broken subnegotiation; read the IAC as a command start.
                    ++m_malformed;
                    m_state = State::Iac;
                } else {
                    m_sb_option = byte;
                    m_state = State::SbData;
                }
                break;
            case State::SbData:
                if (byte == kIac) {
                    m_state = State::SbIac;
                } else if (m_sb.size() < kMaxSubnegotiation) {
                    m_sb.push_back(byte);
                } else {
                    // The 257th byte sets the flag, but reading goes on to IAC SE so that the rest
                    // is not taken for data.
                    m_sb_overflow = true;
                }
                break;
            case State::SbIac:
                if (byte == kIac) {
                    if (m_sb.size() < kMaxSubnegotiation) {
                        m_sb.push_back(kIac);
                    } else {
                        m_sb_overflow = true;
                    }
                    m_state = State::SbData;
                } else if (byte == kSe) {
                    m_state = State::Data;
                    if (m_sb_overflow) {
                        ++m_malformed;
                    } else {
                        // The payload points into m_sb, which is cleared right after, so a sink
                        // must copy what it wants to keep.
                        sink.onSubnegotiation(m_sb_option, m_sb.data(), m_sb.size());
                    }
                    m_sb.clear();
                } else {
                    // IAC <command> inside a subnegotiation: drop it and take the command.
                    ++m_malformed;
                    m_sb.clear();
                    // SE was handled above, so this call cannot count the same fault twice.
                    handleIacCommand(byte);
                }
                break;
        }
        ++i;
    }
}

void appendEscaped(std::string& out, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<char>(data[i]));
        if (data[i] == kIac) out.push_back(static_cast<char>(kIac));
    }
}

std::string negotiation(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string comPortCommand(uint8_t command, const uint8_t* value, size_t length) {
    std::string out{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kOptionComPort)};
    // The command byte is escaped too; only the framing IACs stay single.
    appendEscaped(out, &command, 1);
    appendEscaped(out, value, length);
    out.push_back(static_cast<char>(kIac));
    out.push_back(static_cast<char>(kSe));
    return out;
}

std::string comPortCommand(uint8_t command, uint8_t value) {
    return comPortCommand(command, &value, 1);
}

std::string comPortBaudRate(uint8_t command, uint32_t rate) {
    // Most significant byte first: 115200 is 0x0001C200 and goes out as 00 01 C2 00.
    const uint8_t be[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                           static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    return comPortCommand(command, be, 4);
}

}  // namespace platform::rfc2217
