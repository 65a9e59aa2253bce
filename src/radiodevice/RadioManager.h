#pragma once
// Owns the serial port, the pin helper and the module command layer of one radio, and
// the abort signal that ends all their waits when the manager closes. The radio link
// serializes its users; the one lock here lets Close end a write blocked in the device
// from another thread and wait for it to leave before the port goes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/CriticalSection.h"
#include "platform/OwnedHandle.h"
#include "radiodevice/AbortSignal.h"
#include "radiodevice/IRadioManager.h"

namespace OrvStack {

class CirronetImpl;
class RadioComPort;
class cirronet_ex_pins_helper;

class RadioManager final : public IRadioManager {
public:
    RadioManager();
    ~RadioManager() override;
    RadioManager(const RadioManager&) = delete;
    RadioManager& operator=(const RadioManager&) = delete;

    bool Open(const std::wstring& path, void* reserved, const RadioSettings& settings, const char** errorText) override;
    uint32_t IsOpen() override { return m_open; }
    uint32_t GetCarrierDetect() override;
    uint32_t GetRingIndicator() override;
    uint32_t Close() override;
    bool Read(uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) override;
    bool Write(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) override;
    uint8_t QueryWr() override;
    uint32_t UpdateSettingsOnConnected() override;
    bool SetWcKb(uint8_t kbValue, uint8_t wcValue) override;
    bool SetWp(uint32_t enabled) override;
    void Abort() override;
    void Shutdown() override;

    // For tests and diagnostics.
    CirronetImpl* CommandLayer() { return m_command_layer.get(); }
    RadioComPort* Port() { return m_port.get(); }

private:
    void RaiseAbort();

    uint32_t m_open = 0;
    std::unique_ptr<CirronetImpl> m_command_layer;
    std::unique_ptr<RadioComPort> m_port;
    std::unique_ptr<AbortSignal> m_abort_signal;
    std::unique_ptr<cirronet_ex_pins_helper> m_pin_helper;
    platform::Event m_abort_event{platform::EventReset::Auto, false, "RadioManager CreateEvent() failed."};
    uint32_t m_break_after_init = 0;
    // Set by Abort from another thread; an Open that begins afterwards fails at once.
    std::atomic<bool> m_abort_requested{false};
    // Held by Write for its whole time; Close takes it once the device is shut down.
    platform::CriticalSection m_write_lock;
    // Set by Close before it looks for a writer: a write that comes later fails at once.
    std::atomic<bool> m_closing{false};
};

}  // namespace OrvStack
