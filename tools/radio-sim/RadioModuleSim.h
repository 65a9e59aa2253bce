#pragma once
// A simulated Cirronet WIT radio module as seen from its serial port: it answers only at
// the rate it is set to, DTR high gives command mode with the prompt "> ", settings are
// echoed and stored, queries answered in hexadecimal, "z!" prints the info line, "m<" /
// "sd" / "m>" change its rate. In data mode bytes go over the air, while the carrier is
// there, to a far radio that answers as an instrument, echoes or drops them; in packet
// protocol modes the host's frames (E9 00 len payload) are unwrapped. Any line format
// other than 8N1 garbles the bytes both ways.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FarInstrument.h"

namespace radiosim {

enum class CarrierMode { Present, Absent, DropAfter, Toggle };
enum class FarSide { Echo, Discard, Instrument };

struct ModuleConfig {
    uint32_t rate = 230400;  // the module's serial rate at start
    uint32_t firmwareMajor = 5;
    uint32_t firmwareMinor = 58;
    uint32_t model = 2410;
    std::string infoLine;  // empty: built from model, firmware and serial number
    uint32_t serialNumber = 0x0A1B2C;
    uint8_t plAnswer = 0x50;  // "pl?": largest packet payload
    uint8_t wrAnswer = 0;     // "wr?"
    CarrierMode carrier = CarrierMode::Present;
    uint32_t carrierMs = 0;                      // DropAfter: time until the drop; Toggle: time between flips
    bool carrierOnRing = false;                  // drive the ring line instead of carrier detect
    std::set<uint32_t> refusedRates;             // host line rates the port server refuses
    std::set<uint8_t> refusedRateCodes;          // "sd" codes the module ignores
    bool silent = false;                         // never says anything
    std::map<std::string, std::string> answers;  // query code ("pl") -> raw answer text, for faulty modules
    // In-process tests of the module itself use the echo; the program defaults to the
    // instrument, so a link can never pass by talking to its own echo.
    FarSide farSide = FarSide::Echo;
    InstrumentConfig instrument;
    bool carrierAfterConfig = false;              // no carrier until DTR drops after the settings
    std::function<void(const std::string&)> log;  // the instrument's log lines; null: silent
};

struct Frame {
    uint64_t microseconds;  // since the module was created
    std::vector<uint8_t> payload;
};

struct BreakEvent {
    bool on;
    uint64_t microseconds;
};

class RadioModuleSim {
public:
    using Output = std::function<void(const uint8_t* data, size_t length)>;

    explicit RadioModuleSim(ModuleConfig config);
    ~RadioModuleSim();
    RadioModuleSim(const RadioModuleSim&) = delete;
    RadioModuleSim& operator=(const RadioModuleSim&) = delete;

    // The port server's view: a connected host, its line rate, its control lines and bytes.
    void Attach(Output output);
    void Detach();
    void OnHostRate(uint32_t rate);
    void OnDtr(bool on);
    void OnBreak(bool on);
    // 8N1 is data size 8, parity 1 (none), stop size 1 in the COM-PORT option's values.
    void OnLineFormat(uint8_t dataSize, uint8_t parity, uint8_t stopSize);
    void OnHostBytes(const uint8_t* data, size_t length);
    // Whether the far radio is there, millisecondsSinceAttach after the host connected.
    bool CarrierAt(uint64_t millisecondsSinceAttach) const;

    // Control (any thread).
    void SetCarrier(CarrierMode mode, uint32_t milliseconds);
    void BlipCarrier(uint32_t milliseconds);  // off now, back after the time
    void SetCarrierAfterConfig(bool on);
    // Raw bytes from the far radio to the host; false when they cannot get across now.
    bool InjectToHost(const std::vector<uint8_t>& bytes);
    // The instrument behind the far radio, created when first asked for (never null).
    FarInstrument& Instrument();
    void SetSilent(bool silent);
    void SetFirmware(uint32_t major, uint32_t minor);
    void SetInfoLine(const std::string& line);
    void SetRate(uint32_t rate);
    void RefuseHostRate(uint32_t rate);
    void SetFarSide(FarSide side);
    bool CarrierOnRing() const;
    bool HostRateRefused(uint32_t rate) const;

    // Inspection (any thread).
    uint32_t Rate() const;
    bool CommandMode() const;
    std::vector<std::string> CommandLog() const;  // every command line, without CR
    std::vector<Frame> Frames() const;
    std::vector<BreakEvent> Breaks() const;
    std::vector<uint8_t> DataReceived() const;  // data-mode bytes after unwrapping
    std::map<std::string, uint8_t> Settings() const;
    std::string InfoLine() const;
    std::string Status() const;
    void ClearLogs();

    static uint64_t NowMicroseconds();

private:
    void Emit(const std::string& text);
    void EmitLocked(const uint8_t* data, size_t length);
    void CommandByte(uint8_t byte);
    void ExecuteLine(const std::string& line);
    void DataBytes(const uint8_t* data, size_t length);
    void FarSideReceives(const std::vector<uint8_t>& payload);
    bool PacketMode() const;
    bool CarrierNowLocked() const;
    bool CarrierAtLocked(uint64_t millisecondsSinceAttach) const;
    bool LineOkLocked() const;
    void FromFarSide(const std::vector<uint8_t>& bytes);
    void MakeInstrumentLocked();
    std::string InfoLineLocked() const;

    mutable std::mutex m_lock;
    ModuleConfig m_config;
    Output m_output;
    uint64_t m_start;
    uint64_t m_attached_at = 0;
    uint32_t m_host_rate = 0;
    bool m_dtr = false;
    std::string m_line;
    std::map<std::string, uint8_t> m_settings;
    std::vector<std::string> m_command_log;
    std::vector<Frame> m_frames;
    std::vector<BreakEvent> m_breaks;
    std::vector<uint8_t> m_data_received;
    // Packet-frame parser state: 0 waiting E9, 1 waiting 00, 2 length, 3 payload.
    int m_frame_state = 0;
    size_t m_frame_length = 0;
    std::vector<uint8_t> m_frame_payload;
    uint64_t m_carrier_back_at = 0;  // a blip: no carrier before this time
    bool m_configured = false;       // a setting came since the host attached, then DTR low
    bool m_setting_seen = false;
    uint8_t m_data_size = 8, m_parity = 1, m_stop_size = 1;
    // Last: its thread calls back into the module, so it goes first.
    std::unique_ptr<FarInstrument> m_instrument;
};

}  // namespace radiosim
