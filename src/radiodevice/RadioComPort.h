#pragma once
// The serial port of the radio module: opens the device, sets the line up (8N1, RTS/CTS,
// 230400 or else 115200), makes reads return at once and waits for data on an event set
// by a time-critical comm-event thread. Every wait can be cut short by the AbortSignal.
// One reading and one writing thread may use the port at the same time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "platform/Serial.h"
#include "radiodevice/AbortSignal.h"
#include "runtime/WorkerThread.h"

namespace OrvStack {

// The device control block as last read back from the device.
class ModemSettings {
public:
    bool ReadSettings(platform::SerialDevice* device);
    bool Apply(platform::SerialDevice* device, const platform::SerialDcb& block);
    bool SetBaudRate(platform::SerialDevice* device, uint32_t rate);
    const platform::SerialDcb& Block() const { return m_dcb; }

private:
    platform::SerialDcb m_dcb{};
};

class RadioComPort {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr uint32_t kFlagAbortable = 2;
    static constexpr uint32_t kPromptTimeout = 400;

    RadioComPort();
    virtual ~RadioComPort();
    RadioComPort(const RadioComPort&) = delete;
    RadioComPort& operator=(const RadioComPort&) = delete;

    virtual std::unique_ptr<platform::SerialDevice> OpenDevice(const std::wstring& path) = 0;
    virtual bool PrepareTimeouts(platform::SerialTimeouts& timeouts, uint32_t rate) = 0;
    virtual bool CustomInit() = 0;
    virtual uint32_t EventThread() = 0;
    virtual bool WaitForData(uint32_t milliseconds) = 0;
    virtual bool Write(uint32_t length, const void* data, uint32_t* written) = 0;
    virtual bool Read(uint32_t flags, uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) = 0;
    virtual bool Purge() = 0;
    virtual bool OnCommEvent(uint32_t mask) = 0;
    virtual bool ReadAll(uint32_t flags, uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total);
    // The data path's write: as Write, but whenever the device stops taking bytes it waits
    // at most milliseconds (kInfinite: no bound); then it fails with the serial time-out
    // code (platform::serialError::kTimeout).
    virtual bool WriteData(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) = 0;
    virtual uint32_t Close();

    void SetAbortSignal(AbortSignal* signal) { m_abort_signal = signal; }
    bool Open(const std::wstring& path, const char** errorText);
    bool IsOpen() const { return m_device_open.load(); }
    // Ends every wait of the device, a write's too, and fails every later call; frees
    // nothing, so a thread still inside a call is safe. Close follows.
    void Shutdown();
    bool SetBaudRate(uint32_t rate);
    bool SetCommTimeOuts();
    bool SetDTR(bool on);
    bool BreakStart(uint32_t milliseconds);
    bool WaitOrAbort(uint32_t milliseconds);
    bool GetCarrierDetect(uint32_t* state, bool refresh);
    bool GetRingIndicator(uint32_t* state, bool refresh);
    uint32_t GetOpenRate() const { return m_open_rate; }
    uint32_t GetLineRate() const { return m_line_rate; }
    uint32_t GetPromptTimeout() const { return kPromptTimeout; }
    uint32_t TimeForChars(uint32_t baseMilliseconds, uint32_t count1, uint32_t count2) const;
    const std::wstring& GetDevicePath() const { return m_device_path; }
    // The last Read failed because the device did (not a time-out or an abort).
    bool DeviceFailed() const { return m_device_failed.load(); }

protected:
    bool ReadModemStatus();
    // Set by Read when the device itself failed (not a time-out or an abort).
    std::atomic<bool> m_device_failed{false};

    AbortSignal* m_abort_signal = nullptr;
    std::unique_ptr<platform::SerialDevice> m_device;
    std::atomic<bool> m_device_open{false};
    // Time-critical: it turns comm events into the data event a reader waits on.
    runtime::WorkerThread m_event_thread{"comport::EventThread", platform::ThreadPriority::TimeCritical};
    uint32_t m_line_rate = 0;
    std::wstring m_device_path;
    ModemSettings m_modem_settings;
    std::atomic<uint32_t> m_modem_status{0};
    uint32_t m_open_rate = 0;

private:
    bool ModemBit(uint32_t bit, uint32_t* state, bool refresh);
};

// The implementation over the platform's serial devices.
class RadioComPortDT : public RadioComPort {
public:
    RadioComPortDT();
    ~RadioComPortDT() override;

    std::unique_ptr<platform::SerialDevice> OpenDevice(const std::wstring& path) override;
    bool PrepareTimeouts(platform::SerialTimeouts& timeouts, uint32_t rate) override;
    bool CustomInit() override;
    uint32_t EventThread() override;
    bool WaitForData(uint32_t milliseconds) override;
    bool Write(uint32_t length, const void* data, uint32_t* written) override;
    bool Read(uint32_t flags, uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) override;
    bool Purge() override;
    bool OnCommEvent(uint32_t mask) override;
    bool WriteData(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) override;
    uint32_t Close() override;

private:
    enum class Wake { Data, Aborted, TimedOut };
    Wake WaitDataOrAbort(uint32_t milliseconds);

    platform::Event m_data_arrived{platform::EventReset::Manual, false, "RadioComPortDT CreateEvent() failed."};
};

}  // namespace OrvStack
