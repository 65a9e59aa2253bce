/*
 * Plays a serial radio module towards a host. Host bytes go to a command interpreter while DTR is
 * high and to the far radio while it is low; answers return through one output callback. One mutex
 * guards the state: the entry points take it and the helpers they call expect it held. The output
 * callback runs under that mutex, so it must not come back into a method that locks.
 */
#include "RadioModuleSim.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace radiosim {

namespace {

struct RateCode {
    uint8_t code;
    uint32_t rate;
};
// Codes are decimal here but typed in hex: "sd17" is 23 and selects 9600.
constexpr RateCode kRates[] = {{0, 230400}, {1, 115200}, {23, 9600},  {11, 19200}, {3, 57600},
                               {5, 38400},  {7, 28800},  {15, 14400}, {95, 2400},  {191, 1200}};

// Takes one or two hex digits of either case: "1F" gives 1 * 16 + 15 = 31. The limit of two keeps
// the result within a byte, so the cast in ExecuteLine loses nothing. On failure *value is left
// alone.
bool parseHex(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 2) return false;
    uint32_t v = 0;
    for (char c : text) {
        v *= 16;
        if (c >= '0' && c <= '9')
            v += static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v += static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v += static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    *value = v;
    return true;
}

// Lower case only, so "PL?" is answered as an unknown command.
bool isLetter(char c) {
    return c >= 'a' && c <= 'z';
}

// Keeps just the low byte, which lets ExecuteLine pass a shifted serial number: 0x0A1B2C answers
// 0a, 1b and 2c for zh, zm and zl.
std::string hex2(uint32_t value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", value & 0xFFu);
    return buf;
}

}  // namespace

// The steady clock keeps carrier times and log times clear of changes to the system time.
uint64_t RadioModuleSim::NowMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

RadioModuleSim::RadioModuleSim(ModuleConfig config) : m_config(std::move(config)), m_start(NowMicroseconds()) {
    // With another far side the instrument waits until SetFarSide or Instrument() asks for it.
    if (m_config.farSide == FarSide::Instrument) MakeInstrumentLocked();
}

RadioModuleSim::~RadioModuleSim() {
    // Its thread takes our lock: stop it before anything else goes, and not under the lock.
    m_instrument.reset();
}

// Harmless to repeat: an existing instrument is kept. The data and carrier callbacks take m_lock,
// which is not recursive, so the instrument must not call them from inside a call we make with the
// lock held, such as FromAir.
void RadioModuleSim::MakeInstrumentLocked() {
    if (m_instrument) return;
    // Copied into the callback so that logging needs neither the module nor its lock.
    auto log = m_config.log;
    m_instrument = std::make_unique<FarInstrument>(
        m_config.instrument, [this](const std::vector<uint8_t>& bytes) { FromFarSide(bytes); },
        [this] {
            std::lock_guard<std::mutex> lock(m_lock);
            return CarrierNowLocked();
        },
        [log](const std::string& line) {
            if (log) log(line);
        });
}

// The reference holds until the module is destroyed, since the instrument is not replaced before
// then. Asking for it does not change the far side: unless that is Instrument, it hears nothing
// and what it sends is dropped.
FarInstrument& RadioModuleSim::Instrument() {
    std::lock_guard<std::mutex> lock(m_lock);
    MakeInstrumentLocked();
    return *m_instrument;
}

// A new host starts with DTR low, 8N1 and line rate 0, so its bytes are ignored until OnHostRate
// reports the module's rate. The stored settings and the module's own rate carry over from the
// host before.
void RadioModuleSim::Attach(Output output) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_output = std::move(output);
    m_attached_at = NowMicroseconds();
    m_host_rate = 0;
    m_dtr = false;
    m_line.clear();
    m_frame_state = 0;
    m_configured = false;
    m_setting_seen = false;
    m_data_size = 8;
    m_parity = 1;
    m_stop_size = 1;
}

// The output is called under the same lock, so once this returns no call is running and none will
// follow. The caller may then destroy what the callback refers to.
void RadioModuleSim::Detach() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_output = nullptr;
    m_dtr = false;
}

void RadioModuleSim::OnHostRate(uint32_t rate) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_host_rate = rate;
}

void RadioModuleSim::OnDtr(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only an edge counts. Repeating the level must not print another prompt or throw away a
    // half-typed line.
    if (on == m_dtr) return;
    m_dtr = on;
    m_line.clear();
    m_frame_state = 0;
    // Leaving command mode after a setting is what lets the carrier come up under
    // carrierAfterConfig. It holds until the next Attach.
    if (!on && m_setting_seen) m_configured = true;
    if (on) {
        // The length of 2 leaves out the terminating zero.
        const char prompt[] = "> ";
        EmitLocked(reinterpret_cast<const uint8_t*>(prompt), 2);
    }
}

void RadioModuleSim::OnBreak(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_breaks.push_back({on, NowMicroseconds() - m_start});
}

void RadioModuleSim::OnLineFormat(uint8_t dataSize, uint8_t parity, uint8_t stopSize) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_data_size = dataSize;
    m_parity = parity;
    m_stop_size = stopSize;
}

bool RadioModuleSim::LineOkLocked() const {
    return m_data_size == 8 && m_parity == 1 && m_stop_size == 1;
}

namespace {
// What a UART set to another frame format makes of a byte: the bits slip by one.
uint8_t Garble(uint8_t b) {
    return static_cast<uint8_t>((b >> 1) | 0x80);
}
}  // namespace

void RadioModuleSim::OnHostBytes(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_config.silent) return;
    // At another rate the module sees framing errors, nothing it could act on.
    if (m_host_rate != m_config.rate) return;
    // Declared out here because data may point into it until the end of the method.
    std::vector<uint8_t> garbled;
    if (!LineOkLocked()) {
        garbled.assign(data, data + length);
        for (auto& b : garbled) b = Garble(b);
        data = garbled.data();
    }
    if (m_dtr) {
        for (size_t i = 0; i < length; ++i) CommandByte(data[i]);
    } else {
        DataBytes(data, length);
    }
}

// The one way out to the host, which decides what the host's UART would read. The prompt's '>'
// (0x3E) arrives as itself when rate and format match, as 0x9F on another format and as 0xBE at
// another rate.
void RadioModuleSim::EmitLocked(const uint8_t* data, size_t length) {
    if (!m_output || m_config.silent || length == 0) return;
    if (m_host_rate == m_config.rate && LineOkLocked()) {
        m_output(data, length);
        return;
    }
    if (m_host_rate == m_config.rate) {
        std::vector<uint8_t> garbled(data, data + length);
        for (auto& b : garbled) b = Garble(b);
        m_output(garbled.data(), garbled.size());
        return;
    }
    // What a host at the wrong rate reads: bytes, but never the ones that were sent.
    std::vector<uint8_t> garbled(data, data + length);
    for (auto& b : garbled) b = static_cast<uint8_t>(b | 0x80);
    m_output(garbled.data(), garbled.size());
}

void RadioModuleSim::Emit(const std::string& text) {
    EmitLocked(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void RadioModuleSim::CommandByte(uint8_t byte) {
    // Dropped before the echo, so CR LF works like CR alone.
    if (byte == '\n') return;
    EmitLocked(&byte, 1);  // the module echoes what it is typed
    if (byte == '\r') {
        // ExecuteLine takes a reference, so it needs a copy that survives the clear.
        const std::string line = m_line;
        m_line.clear();
        ExecuteLine(line);
        return;
    }
    // Characters beyond 64 are still echoed but not kept; the line then runs cut to its first 64.
    if (m_line.size() < 64) m_line.push_back(static_cast<char>(byte));
}

// The defaults give "WIT2410 v5.58 S/N 0A1B2C simulated radio module]". The mask holds the serial
// number to six digits.
std::string RadioModuleSim::InfoLineLocked() const {
    if (!m_config.infoLine.empty()) return m_config.infoLine;
    char buf[128];
    std::snprintf(buf, sizeof buf, "WIT%u v%u.%02u S/N %06X simulated radio module]", m_config.model,
                  m_config.firmwareMajor, m_config.firmwareMinor, m_config.serialNumber & 0xFFFFFFu);
    return buf;
}

// Tries the fixed lines first, then a two-letter query, then a two-letter setting with a hex
// value; what is left gets "?". With the defaults "pl?" answers "50", and "sp0a" stores 10 and
// answers with the bare prompt. Each line is logged before it is judged, empty and unknown ones
// included.
void RadioModuleSim::ExecuteLine(const std::string& line) {
    m_command_log.push_back(line);
    if (line == "z!") {
        Emit(InfoLineLocked() + "\r> ");
        return;
    }
    // "m<" and "m>" change no state, so "sd" works without them.
    if (line.empty() || line == "m<" || line == "m>") {
        Emit("> ");
        return;
    }
    if (line.size() == 3 && isLetter(line[0]) && isLetter(line[1]) && line[2] == '?') {
        const std::string code = line.substr(0, 2);
        // Configured answers come before the built-in ones, so a test can replace the answer to
        // any code.
        if (auto raw = m_config.answers.find(code); raw != m_config.answers.end()) {
            Emit(raw->second + "\r> ");
            return;
        }
        // Stays 0 for a code that was never set, which answers "00".
        uint32_t answer = 0;
        // These five codes are answered from the config. A setting of the same name is stored but
        // does not change the answer.
        if (code == "zh")
            answer = m_config.serialNumber >> 16;
        else if (code == "zm")
            answer = m_config.serialNumber >> 8;
        else if (code == "zl")
            answer = m_config.serialNumber;
        else if (code == "pl")
            answer = m_config.plAnswer;
        else if (code == "wr")
            answer = m_config.wrAnswer;
        else if (auto it = m_settings.find(code); it != m_settings.end())
            answer = it->second;
        Emit(hex2(answer) + "\r> ");
        return;
    }
    uint32_t value = 0;
    if (line.size() >= 3 && isLetter(line[0]) && isLetter(line[1]) && parseHex(line.substr(2), &value)) {
        const std::string code = line.substr(0, 2);
        m_settings[code] = static_cast<uint8_t>(value);
        // Changing the rate alone does not count as configuring the module.
        if (code != "sd") m_setting_seen = true;
        // The prompt must go out before the rate changes. Afterwards EmitLocked would compare the
        // host's rate with the new one and garble it.
        Emit("> ");
        if (code == "sd" && !m_config.refusedRateCodes.count(static_cast<uint8_t>(value))) {
            // A code outside the table leaves the rate as it was, though the setting is stored.
            for (const auto& r : kRates) {
                if (r.code == value) m_config.rate = r.rate;  // answers at the new rate from now on
            }
        }
        return;
    }
    Emit("?\r> ");
}

// Bytes pass through unwrapped until "sp" is set. The cases are the parsed value, not the typed
// digits: "sp0a" is 10 and selects packets, "sp10" is 16 and does not.
bool RadioModuleSim::PacketMode() const {
    auto it = m_settings.find("sp");
    if (it == m_settings.end()) return false;
    switch (it->second) {
        case 1:
        case 2:
        case 4:
        case 9:
        case 10:
        case 12:
            return true;
        default:
            return false;
    }
}

// In packet mode E9 00 02 41 42 delivers the payload 41 42. The state lives in members, so a frame
// may be spread over several calls; bytes outside a frame are dropped.
void RadioModuleSim::DataBytes(const uint8_t* data, size_t length) {
    if (!PacketMode()) {
        FarSideReceives(std::vector<uint8_t>(data, data + length));
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        switch (m_frame_state) {
            case 0:
                if (b == 0xE9) m_frame_state = 1;
                break;
            case 1:
                // A second E9 may be the real start, so E9 E9 00 still finds the frame.
                m_frame_state = b == 0x00 ? 2 : (b == 0xE9 ? 1 : 0);
                break;
            case 2:
                m_frame_length = b;
                m_frame_payload.clear();
                // A zero length ends the frame here. State 3 tests the size after adding a byte,
                // so it would never match 0.
                m_frame_state = b == 0 ? 0 : 3;
                break;
            case 3:
                m_frame_payload.push_back(b);
                if (m_frame_payload.size() == m_frame_length) {
                    // The time is that of the last payload byte.
                    m_frames.push_back({NowMicroseconds() - m_start, m_frame_payload});
                    FarSideReceives(m_frame_payload);
                    m_frame_state = 0;
                }
                break;
        }
    }
}

void RadioModuleSim::FarSideReceives(const std::vector<uint8_t>& payload) {
    // Recorded before the checks below, so DataReceived shows what the host sent even without a
    // carrier or with a far side that discards.
    Append(m_data_received, payload);
    if (m_config.farSide == FarSide::Discard) return;
    if (!CarrierNowLocked()) return;  // nobody to answer
    if (m_config.farSide == FarSide::Instrument) {
        if (m_instrument) m_instrument->FromAir(payload.data(), payload.size());
        return;
    }
    // The echo returns the bare payload, without the E9 header it came in.
    EmitLocked(payload.data(), payload.size());
}

void RadioModuleSim::FromFarSide(const std::vector<uint8_t>& bytes) {
    // The instrument outlives a switch to another far side, hence the test of the mode.
    std::lock_guard<std::mutex> lock(m_lock);
    // Received while in command mode, the module has nowhere to put it.
    if (m_config.farSide != FarSide::Instrument || m_dtr || !CarrierNowLocked()) return;
    EmitLocked(bytes.data(), bytes.size());
}

// True means the bytes were passed on, not that they arrived intact: EmitLocked still drops them
// when silent and garbles them on a wrong rate or format.
bool RadioModuleSim::InjectToHost(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_output || m_dtr || !CarrierNowLocked()) return false;
    EmitLocked(bytes.data(), bytes.size());
    return true;
}

bool RadioModuleSim::CarrierNowLocked() const {
    if (!m_output) return false;
    return CarrierAtLocked((NowMicroseconds() - m_attached_at) / 1000);
}

void RadioModuleSim::BlipCarrier(uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, more than 32 bits
    // hold. A later call replaces the time, and 0 ends the blip.
    m_carrier_back_at = NowMicroseconds() + uint64_t{milliseconds} * 1000;
}

void RadioModuleSim::SetCarrierAfterConfig(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.carrierAfterConfig = on;
}

// Does not ask whether a host is attached, unlike CarrierNowLocked.
bool RadioModuleSim::CarrierAt(uint64_t ms) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return CarrierAtLocked(ms);
}

// The configuration gate and a blip override the mode. Both go by the present moment; only the
// modes below use ms.
bool RadioModuleSim::CarrierAtLocked(uint64_t ms) const {
    if (m_config.carrierAfterConfig && !m_configured) return false;
    if (m_carrier_back_at != 0 && NowMicroseconds() < m_carrier_back_at) return false;
    switch (m_config.carrier) {
        case CarrierMode::Present:
            return true;
        case CarrierMode::Absent:
            return false;
        case CarrierMode::DropAfter:
            return ms < m_config.carrierMs;
        case CarrierMode::Toggle:
            // With 500 the carrier is on for 0 to 499 ms, off for 500 to 999 and on again at 1000.
            // Zero means always on and keeps the division from being reached.
            return m_config.carrierMs == 0 || (ms / m_config.carrierMs) % 2 == 0;
    }
    return false;
}

// Times count from the attach, not from this call: DropAfter with 1000 drops at once for a host
// attached two seconds ago.
void RadioModuleSim::SetCarrier(CarrierMode mode, uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.carrier = mode;
    m_config.carrierMs = milliseconds;
}

// A silent module also ignores what it is sent: OnHostBytes returns before anything is run or
// logged.
void RadioModuleSim::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.silent = silent;
}

void RadioModuleSim::SetFirmware(uint32_t major, uint32_t minor) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.firmwareMajor = major;
    m_config.firmwareMinor = minor;
}

// An empty line brings back the one built from model, firmware and serial number.
void RadioModuleSim::SetInfoLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.infoLine = line;
}

void RadioModuleSim::SetRate(uint32_t rate) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.rate = rate;
}

// Concerns later requests only; a host already at this rate keeps it.
void RadioModuleSim::RefuseHostRate(uint32_t rate) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.refusedRates.insert(rate);
}

void RadioModuleSim::SetFarSide(FarSide side) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.farSide = side;
    if (side == FarSide::Instrument) MakeInstrumentLocked();
}

bool RadioModuleSim::CarrierOnRing() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_config.carrierOnRing;
}

bool RadioModuleSim::HostRateRefused(uint32_t rate) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_config.refusedRates.count(rate) != 0;
}

uint32_t RadioModuleSim::Rate() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_config.rate;
}

bool RadioModuleSim::CommandMode() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dtr;
}

// This and the other log readers return copies, so the caller can go through them while traffic
// continues.
std::vector<std::string> RadioModuleSim::CommandLog() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_command_log;
}

std::vector<Frame> RadioModuleSim::Frames() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
}

std::vector<BreakEvent> RadioModuleSim::Breaks() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_breaks;
}

std::vector<uint8_t> RadioModuleSim::DataReceived() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data_received;
}

std::map<std::string, uint8_t> RadioModuleSim::Settings() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_settings;
}

std::string RadioModuleSim::InfoLine() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return InfoLineLocked();
}

std::string RadioModuleSim::Status() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::ostringstream out;
    const char* far = m_config.farSide == FarSide::Instrument ? "instrument"
                      : m_config.farSide == FarSide::Echo     ? "echo"
                                                              : "discard";
    // The line format prints as "8/1/1" for 8N1. Without unsigned the uint8_t values would come
    // out as characters.
    out << "rate " << m_config.rate << ", host rate " << m_host_rate << ", " << (m_dtr ? "command" : "data")
        << " mode, " << (PacketMode() ? "packet" : "transparent") << ", " << m_command_log.size() << " commands, "
        << m_frames.size() << " frames, " << m_data_received.size() << " data bytes, far " << far << ", carrier "
        << (CarrierNowLocked() ? "on" : "off") << ", line " << unsigned{m_data_size} << "/" << unsigned{m_parity} << "/"
        << unsigned{m_stop_size};
    return out.str();
}

// Settings, a half-received frame and the time origin stay, so later entries keep counting from
// the module's creation.
void RadioModuleSim::ClearLogs() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_command_log.clear();
    m_frames.clear();
    m_breaks.clear();
    m_data_received.clear();
}

}  // namespace radiosim
