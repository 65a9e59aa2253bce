#include "radiodevice/RadioManager.h"

#include <new>

#include "platform/Waitable.h"
#include "radiodevice/CirronetImpl.h"
#include "radiodevice/PinHelper.h"
#include "radiodevice/RadioComPort.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

RadioManager::RadioManager() {
    m_abort_signal = std::make_unique<AbortSignal>();
    m_abort_signal->event = m_abort_event.handle();
}

RadioManager::~RadioManager() {
    Close();
    m_abort_signal.reset();
}

bool RadioManager::Open(const std::wstring& path, void*, const RadioSettings& settings, const char** errorText) {
    auto failText = [this, errorText](const char* text) {
        if (errorText) *errorText = text;
        Close();
        return false;
    };
    // Opening an open manager starts over: the old port must not vanish under its monitor.
    if (m_port || m_command_layer || m_pin_helper) Close();
    m_closing = false;
    m_port.reset(new (std::nothrow) RadioComPortDT());
    if (!m_port) {
        if (errorText) *errorText = "Failed to create RadioComPort instance.";
        return false;
    }
    m_abort_signal->aborted.exchange(0);
    m_abort_event.Reset();
    // An abort asked for before the signal was cleared still counts.
    if (m_abort_requested.load()) RaiseAbort();

    m_port->SetAbortSignal(m_abort_signal.get());
    if (!m_port->Open(path, errorText)) {
        runtime::ConsoleLine(L"Failed to initialize RADIO COM port!!\n");
        Close();
        return false;
    }
    m_pin_helper.reset(new (std::nothrow) cirronet_ex_pins_helper(m_port.get()));
    if (!m_pin_helper) return failText("Failed to create Cirronet Ex pins instance.");
    if (!m_pin_helper->SetCommandMode(false)) return failText("Failed to radio to data mode after init.");
    m_break_after_init = settings.breakAfterInit;
    if (m_break_after_init && !m_port->BreakStart(100)) return failText("Failed to set break start on after init.");
    m_command_layer.reset(new (std::nothrow) CirronetImpl());
    if (!m_command_layer) return failText("Failed to create Cirronet implementation instance.");
    m_command_layer->SetAbortSignal(m_abort_signal.get());
    if (!m_command_layer->Initialize(m_port.get(), m_pin_helper.get(), settings)) {
        return failText("Failed to initialize Cirronet implementation instance.");
    }
    m_open = 1;
    return true;
}

void RadioManager::RaiseAbort() {
    m_abort_event.Set();
    m_abort_signal->aborted.exchange(1);
}

void RadioManager::Abort() {
    m_abort_requested.store(true);
    RaiseAbort();
}

void RadioManager::Shutdown() {
    Abort();
    // The port is there from a successful Open until Close, which comes after every user.
    if (m_port) m_port->Shutdown();
}

uint32_t RadioManager::GetCarrierDetect() {
    return m_pin_helper ? m_pin_helper->GetCarrierDetect(true) : 0;
}

uint32_t RadioManager::GetRingIndicator() {
    return m_pin_helper ? m_pin_helper->GetRingIndicator(true) : 0;
}

uint32_t RadioManager::Close() {
    runtime::ConsoleLine(L"+++%S\r\n", "RadioManager::Close");
    m_open = 0;
    m_closing = true;
    // A write stuck in the device would hold the break back (or the line is stuck anyway).
    bool writing = false;
    {
        CCritLock probe(&m_write_lock);
        writing = !probe.TryLock();
    }
    if (m_break_after_init && m_port && !writing) m_port->BreakStart(1000);
    if (m_abort_signal) RaiseAbort();
    if (m_command_layer) m_command_layer->Monitor().Thread().Stop();
    // Ends a write waiting in the device at once; it then leaves, and only then may the
    // command layer and the port go.
    if (m_port) m_port->Shutdown();
    {
        CLock wait(&m_write_lock);
        m_command_layer.reset();
    }
    if (m_port) {
        m_port->Close();
        m_port.reset();
    }
    m_pin_helper.reset();
    runtime::ConsoleLine(L"---%S\r\n", "RadioManager::Close");
    return 0;
}

bool RadioManager::Read(uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) {
    if (!m_command_layer) return false;
    if (!m_port || !m_port->IsOpen()) return false;
    // Straight from the port, also in a packet mode: only what we send is framed for the
    // module; it is assumed to hand what it receives to the host as raw bytes.
    return m_port->ReadAll(3, length, buffer, milliseconds, total);
}

bool RadioManager::Write(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) {
    CLock lock(&m_write_lock);
    if (m_closing.load() || !m_command_layer) {
        if (written) *written = 0;
        platform::setLastSerialError(platform::serialError::kInvalidHandle);
        return false;
    }
    // Bounded down to the device: a module or port server that stops taking bytes fails
    // the write with platform::serialError::kTimeout instead of holding the link.
    return m_command_layer->SendData(length, data, milliseconds, written);
}

uint8_t RadioManager::QueryWr() {
    return m_command_layer ? m_command_layer->QueryWr() : 0;
}

uint32_t RadioManager::UpdateSettingsOnConnected() {
    return m_command_layer ? m_command_layer->UpdateSettingsOnConnected() : 1;
}

bool RadioManager::SetWcKb(uint8_t kbValue, uint8_t wcValue) {
    return m_command_layer ? m_command_layer->SetWcKb(kbValue, wcValue) : false;
}

bool RadioManager::SetWp(uint32_t enabled) {
    return m_command_layer ? m_command_layer->SetWp(enabled) : false;
}

}  // namespace OrvStack
