#pragma once
// The command layer of a Cirronet WIT radio module: finds the rate it answers at, moves
// it to the port's rate, resets and identifies it, sends the settings in a fixed order
// and frames the payload in packet mode. Command mode is DTR high (prompt "> "), data
// mode DTR low, switched through the pin helper.
#include <cstdint>
#include <string>

#include "radiodevice/AbortSignal.h"
#include "radiodevice/DCDMon.h"
#include "radiodevice/RadioSettings.h"
#include "runtime/Deadline.h"

namespace OrvStack {

class RadioComPort;
class IPinHelper;

class CirronetImpl {
public:
    static constexpr uint32_t kRemoteFullPayloadVersion = 1338;  // firmware 5.58
    // SendData's error code when the module's largest packet payload is 0 (ERROR_NOT_READY).
    static constexpr uint32_t kNoPacketRoom = 21;

    CirronetImpl();
    ~CirronetImpl();
    CirronetImpl(const CirronetImpl&) = delete;
    CirronetImpl& operator=(const CirronetImpl&) = delete;

    void SetAbortSignal(AbortSignal* signal) { m_abort_signal = signal; }
    bool Initialize(RadioComPort* port, IPinHelper* pinHelper, const RadioSettings& settings);
    bool ApplySettings(const RadioSettings& settings);
    // milliseconds bounds each frame's write (RadioComPort::WriteData).
    bool SendData(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written);
    uint32_t UpdateSettingsOnConnected();
    bool UpdateMaxDataLength();
    uint8_t QueryWr();
    bool SetWcKb(uint8_t kbValue, uint8_t wcValue);
    bool SetWp(uint32_t enabled);

    // Primitives of the command language.
    bool SendCommand(const char* code, uint8_t value, bool expectEcho);
    bool WaitForText(const char* text, uint32_t milliseconds);
    bool Query(const char* query, uint8_t* answer);
    bool WaitForPrompt(uint32_t milliseconds);
    bool ReadInfoLine();
    bool EnterCommandMode(uint32_t milliseconds);
    bool LeaveCommandMode(uint32_t milliseconds);
    bool WaitOrAbort(uint32_t milliseconds) { return OrvStack::WaitOrAbort(m_abort_signal, milliseconds); }

    bool ChangePortRate(uint32_t index);
    bool DetectRadioRate(int32_t* index);
    bool SetRadioDataRate(uint32_t index);
    bool ResetAndGetRadioInfoString();
    bool ReadSerialNumber();
    bool check_and_setup(uint32_t leaveCommandMode);

    void SetPort(RadioComPort* port) { m_port = port; }
    void SetPinHelper(IPinHelper* helper) { m_pin_helper = helper; }
    const char* GetInfoString() const { return m_info; }
    uint32_t GetVersion() const { return m_version; }
    uint32_t GetSerialNumber() const { return m_serial_number; }
    bool IsInitialized() const { return m_initialized != 0; }
    uint8_t GetMaxDataLength() const { return m_max_data_length; }
    void SetMaxDataLength(uint8_t value) { m_max_data_length = value; }
    bool IsPacketMode() const { return m_packet_mode != 0; }
    DCDMon& Monitor() { return m_monitor; }

private:
    bool PortReady() const;
    bool WriteText(const char* text, size_t length);
    bool ReadByte(uint32_t flags, uint32_t milliseconds, uint8_t* byte);
    // One byte of an answer due by the deadline: Stop when the time is up, the port failed
    // or the manager aborts; Again when this read brought nothing.
    enum class NextByte { Byte, Again, Stop };
    NextByte ReadByteWithin(const runtime::Deadline& due, uint32_t flags, uint8_t* byte);
    bool Aborted() const;
    bool PortFailed() const;
    // The first byte of the echo is due by first, the rest by total.
    bool MatchEcho(const char* text, const runtime::Deadline& first, const runtime::Deadline& total);

    char m_info[100] = {};
    uint32_t m_version = 0;
    uint32_t m_serial_number = 0;
    uint32_t m_initialized = 0;
    uint8_t m_max_data_length = 0;
    uint32_t m_packet_mode = 0;
    uint8_t m_listen_before_talk = 0;
    uint8_t m_transceiver_mode = 0;
    uint32_t m_last_frame_time;
    uint64_t m_last_frame_counter = 0;
    bool m_reported_no_room = false;  // the sending thread's
    RadioComPort* m_port = nullptr;
    IPinHelper* m_pin_helper = nullptr;
    AbortSignal* m_abort_signal = nullptr;
    DCDMon m_monitor;
};

// Protocol modes: 0, 17, 18, 20 send bytes as they are; 1, 2, 4, 9, 10, 12 are packet
// modes. Returns false for a packet mode; prints and returns false for anything else.
bool IsTransparentWriteMode(uint8_t mode, bool* valid);

}  // namespace OrvStack
