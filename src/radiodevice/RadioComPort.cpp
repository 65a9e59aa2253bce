#include "radiodevice/RadioComPort.h"

#include <algorithm>
#include <cmath>

#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/Deadline.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

using platform::SerialDcb;
namespace serialError = platform::serialError;

// ---- ModemSettings ----

bool ModemSettings::ReadSettings(platform::SerialDevice* device) {
    SerialDcb block{};
    if (device == nullptr || !device->getState(block)) {
        runtime::ConsoleLine(L"%S, Failed GetCommState (e:x%08x)\r\n", "ModemSettings::ReadSettings",
                             device ? platform::lastSerialError() : serialError::kInvalidHandle);
        return false;
    }
    m_dcb = block;
    return true;
}

bool ModemSettings::Apply(platform::SerialDevice* device, const SerialDcb& block) {
    if (device == nullptr || !device->setState(block)) {
        runtime::ConsoleLine(L"%S, Failed GetCommState (e:x%08x)\r\n", "ModemSettings::Apply",
                             device ? platform::lastSerialError() : serialError::kInvalidHandle);
        return false;
    }
    return ReadSettings(device);
}

bool ModemSettings::SetBaudRate(platform::SerialDevice* device, uint32_t rate) {
    if (m_dcb.baudRate == rate) return true;
    SerialDcb block = m_dcb;
    block.baudRate = rate;
    // The mirror keeps what the device holds: a refused rate must not look applied.
    if (!Apply(device, block)) return false;
    return ReadSettings(device);
}

// ---- RadioComPort ----

RadioComPort::RadioComPort() = default;

RadioComPort::~RadioComPort() {
    RadioComPort::Close();
}

bool RadioComPort::Open(const std::wstring& path, const char** errorText) {
    auto failText = [errorText](const char* text) {
        if (errorText) *errorText = text;
        return false;
    };
    m_open_rate = 0;
    m_device_path = path;
    m_device_failed = false;
    m_device = OpenDevice(path);
    if (!m_device) {
        switch (platform::lastSerialError()) {
            case serialError::kFileNotFound:
                return failText("Failed to open device path: File not found.");
            case serialError::kPathNotFound:
                return failText("Failed to open device path: Path not found.");
            case serialError::kAccessDenied:
                return failText("Failed to open device path: Access Denied.");
            default:
                return failText("Failed to open device path.");
        }
    }
    m_device_open = true;

    SerialDcb local{};
    if (!m_device->getState(local)) {
        runtime::ConsoleLine(L"%S, Failed GetCommState (e:x%08x)\r\n", "ModemSettings::ReadSettings",
                             platform::lastSerialError());
        return failText("Failed to read DCB.");
    }
    local.length = 28;
    bool lineSet = false;
    for (uint32_t rate : {230400u, 115200u}) {
        local.baudRate = rate;
        local.xonLim = 0;
        local.xoffLim = 0;
        local.byteSize = 8;
        local.parity = 0;
        local.stopBits = 0;
        local.flags = (local.flags & 0xFFFFA487u) | 0x2487u;
        if (m_modem_settings.Apply(m_device.get(), local)) {
            m_open_rate = rate;
            lineSet = true;
            break;
        }
    }
    if (!lineSet) return failText("Failed to set DCB settings/baudrate.");

    if (!SetCommTimeOuts() || !m_device->setupQueues(65536, 65536)) {
        return failText("Failed to set timeouts or setup comm.");
    }
    if (!ReadModemStatus()) return failText("Failed to create query port.");
    if (!CustomInit()) return failText("Failed to in custom init.");

    if (!m_event_thread.Start([this] { EventThread(); })) return failText("Failed to set event thread priority.");
    return true;
}

void RadioComPort::Shutdown() {
    if (!m_device) return;
    m_device_open = false;
    m_device->shutdown();
}

uint32_t RadioComPort::Close() {
    if (m_device) {
        m_device->setEventMask(0);  // ends a pending event wait
        m_device_open = false;
        m_device->shutdown();
        runtime::ConsoleLine(L"Closed COM-PORT: %s\r\n", m_device_path);
    }
    if (m_event_thread.HasThread()) {
        // The thread ends by itself once the device is shut down.
        m_event_thread.Join();
        runtime::ConsoleLine(L"comport::EventThread is closed. waitresult: %d\r\n", platform::kWaitObject0);
    }
    // Freed only after the event thread is gone, so it never touches a dead device.
    m_device.reset();
    m_device_path.clear();
    return 1;
}

bool RadioComPort::ReadModemStatus() {
    uint32_t status = 0;
    if (!IsOpen() || !m_device->getModemStatus(&status)) return false;
    m_modem_status = status;
    return true;
}

bool RadioComPort::SetBaudRate(uint32_t rate) {
    if (!IsOpen()) return false;
    if (!m_modem_settings.SetBaudRate(m_device.get(), rate)) return false;
    if (rate != m_line_rate) m_line_rate = rate;
    return true;
}

bool RadioComPort::SetCommTimeOuts() {
    platform::SerialTimeouts timeouts{};
    if (!IsOpen() || !m_device->getTimeouts(timeouts)) {
        runtime::ConsoleLine(L"%s ::: (e:0x%08x) \r\n", L"RadioComPort::SetCommTimeOuts",
                             IsOpen() ? platform::lastSerialError() : serialError::kInvalidHandle);
        return false;
    }
    if (!PrepareTimeouts(timeouts, m_line_rate)) return false;
    return m_device->setTimeouts(timeouts);
}

bool RadioComPort::SetDTR(bool on) {
    const bool ok =
        IsOpen() && m_device->escape(on ? platform::SerialEscape::SetDtr : platform::SerialEscape::ClearDtr);
    if (!ok) {
        runtime::ConsoleLine(L"%s ::: Data-Terminal-Ready(DTR)=%s, FAILED! (e:0x%08x)\r\n", L"RadioComPort::SetDTR",
                             on ? L"SET" : L"CLEAR",
                             IsOpen() ? platform::lastSerialError() : serialError::kInvalidHandle);
    }
    return ok;
}

bool RadioComPort::BreakStart(uint32_t milliseconds) {
    if (!IsOpen()) return false;
    if (!m_device->escape(platform::SerialEscape::SetBreak)) {
        runtime::ConsoleLine(L"%s ::: (e:0x%08x) \r\n", L"RadioComPort::BreakStart", platform::lastSerialError());
        return false;
    }
    if (!WaitOrAbort(milliseconds)) return false;  // the break stays set
    if (!m_device->escape(platform::SerialEscape::ClearBreak)) {
        runtime::ConsoleLine(L"%s ::: (e:0x%08x) \r\n", L"RadioComPort::BreakStart", platform::lastSerialError());
        return false;
    }
    return true;
}

bool WaitOrAbort(AbortSignal* signal, uint32_t milliseconds) {
    if (signal == nullptr) {
        platform::sleepMs(milliseconds);
        return true;
    }
    if (signal->aborted.load() == 1) return false;
    if (platform::waitOne(signal->event, milliseconds) != platform::kWaitObject0) return true;
    signal->aborted.exchange(1);
    platform::setEvent(signal->event);  // wake the other waiters as well
    return false;
}

bool RadioComPort::WaitOrAbort(uint32_t milliseconds) {
    return OrvStack::WaitOrAbort(m_abort_signal, milliseconds);
}

bool RadioComPort::ModemBit(uint32_t bit, uint32_t* state, bool refresh) {
    if (refresh && !ReadModemStatus()) {
        if (state) *state = 0;
        return false;
    }
    if (state) *state = (m_modem_status.load() & bit) ? 1 : 0;
    return true;
}

bool RadioComPort::GetCarrierDetect(uint32_t* state, bool refresh) {
    return ModemBit(platform::modemStatus::kRlsdOn, state, refresh);
}

bool RadioComPort::GetRingIndicator(uint32_t* state, bool refresh) {
    return ModemBit(platform::modemStatus::kRingOn, state, refresh);
}

uint32_t RadioComPort::TimeForChars(uint32_t base, uint32_t count1, uint32_t count2) const {
    if (base == kInfinite) return kInfinite;
    if (m_line_rate == 0) return base;  // no rate yet: no character time to add
    const float t = static_cast<float>((count1 + count2) * 14u) / static_cast<float>(m_line_rate);
    return base + static_cast<uint32_t>(std::ceil(static_cast<double>(t) * 1000.0));
}

bool RadioComPort::ReadAll(uint32_t flags, uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) {
    if (total) *total = 0;
    const runtime::Deadline deadline = runtime::Deadline::In(milliseconds);
    // Without a time-out a pause of more than a second after data ends the read.
    constexpr uint32_t kPauseMs = 1001;
    runtime::Deadline pauseEnds = runtime::Deadline::Never();  // until data comes
    if (length == 0) return false;
    uint32_t collected = 0;
    m_device_failed = false;
    while (collected < length) {
        uint32_t remaining = kInfinite;
        if (!deadline.IsForever()) {
            remaining = deadline.Remaining();
            if (remaining == 0) break;
        } else if (!pauseEnds.IsForever()) {
            remaining = std::max(pauseEnds.Remaining(), 1u);
        }
        if (m_abort_signal != nullptr && m_abort_signal->aborted.load() != 0) break;
        uint32_t got = 0;
        Read(flags, length - collected, static_cast<unsigned char*>(buffer) + collected, remaining, &got);
        collected += got;
        if (m_device_failed) break;  // a broken device would never deliver again
        if (deadline.IsForever()) {
            if (got > 0)
                pauseEnds = runtime::Deadline::In(kPauseMs);
            else if (pauseEnds.Expired())
                break;
        }
    }
    if (collected == 0) {
        // A read that only timed out (or was aborted) is no failure of the device: callers
        // tell the two apart by the error code, which an earlier call may have left.
        if (!m_device_failed) platform::setLastSerialError(0);
        return false;
    }
    if (total) *total += collected;
    return true;
}

// ---- RadioComPortDT ----

RadioComPortDT::RadioComPortDT() = default;

RadioComPortDT::~RadioComPortDT() {
    RadioComPortDT::Close();
}

std::unique_ptr<platform::SerialDevice> RadioComPortDT::OpenDevice(const std::wstring& path) {
    uint32_t error = 0;
    // A networked port's connect and negotiation end with the manager's abort too.
    auto device = platform::openSerialDevice(path, &error, m_abort_signal ? &m_abort_signal->aborted : nullptr);
    if (!device) platform::setLastSerialError(error);
    return device;
}

bool RadioComPortDT::PrepareTimeouts(platform::SerialTimeouts& timeouts, uint32_t) {
    timeouts.readIntervalTimeout = 0xFFFFFFFFu;
    timeouts.readTotalTimeoutMultiplier = 0;
    timeouts.readTotalTimeoutConstant = 0;
    timeouts.writeTotalTimeoutMultiplier = 0;
    timeouts.writeTotalTimeoutConstant = 0;
    return true;
}

bool RadioComPortDT::CustomInit() {
    return IsOpen() && m_device->setEventMask(0x1FD);
}

uint32_t RadioComPortDT::EventThread() {
    while (IsOpen()) {
        uint32_t mask = 0;
        if (!m_device->waitEvent(&mask)) {
            if (!IsOpen()) break;
            const uint32_t error = platform::lastSerialError();
            if (error == 0 || error == serialError::kHandleEof) continue;
            // The device is gone (a networked port closed): wake a waiting reader so it
            // sees the failure instead of waiting for data that cannot come.
            m_data_arrived.Set();
            return 0;
        }
        if (mask != 0) OnCommEvent(mask);
    }
    return 0xFFFFFFFFu;
}

bool RadioComPortDT::OnCommEvent(uint32_t mask) {
    using namespace platform::commEvent;
    if (mask & kRxChar) m_data_arrived.Set();
    if ((mask & kErr) && IsOpen()) m_device->clearError();
    if (mask & (kCts | kDsr | kRlsd | kBreak)) ReadModemStatus();
    return (mask & kRing) == 0;
}

RadioComPortDT::Wake RadioComPortDT::WaitDataOrAbort(uint32_t milliseconds) {
    if (m_abort_signal == nullptr || m_abort_signal->event == nullptr) {
        return m_data_arrived.Wait(milliseconds) == platform::kWaitObject0 ? Wake::Data : Wake::TimedOut;
    }
    if (m_abort_signal->aborted.load() != 0) return Wake::Aborted;
    const platform::Handle objects[2] = {m_abort_signal->event, m_data_arrived.handle()};
    const uint32_t result = platform::waitAny(2, objects, milliseconds);
    if (result == platform::kWaitObject0) {
        m_abort_signal->aborted.exchange(1);
        platform::setEvent(m_abort_signal->event);  // wake the other waiters as well
        return Wake::Aborted;
    }
    return result == platform::kWaitObject0 + 1 ? Wake::Data : Wake::TimedOut;
}

bool RadioComPortDT::WaitForData(uint32_t milliseconds) {
    return WaitDataOrAbort(milliseconds) == Wake::Data;
}

bool RadioComPortDT::Read(uint32_t, uint32_t length, void* buffer, uint32_t milliseconds, uint32_t* total) {
    if (total) *total = 0;
    m_device_failed = false;
    if (!IsOpen()) {
        m_device_failed = true;
        platform::setLastSerialError(serialError::kInvalidHandle);
        return false;
    }
    m_data_arrived.Reset();
    uint32_t got = 0;
    if (!m_device->read(buffer, length, &got)) {
        m_device_failed = true;
        return false;
    }
    const runtime::Deadline deadline = runtime::Deadline::In(milliseconds);
    while (got == 0) {
        const uint32_t remaining = deadline.Remaining();
        if (remaining == 0 || !WaitForData(remaining)) return false;
        if (!m_device->read(buffer, length, &got)) {
            m_device_failed = true;
            return false;
        }
        // A wake for bytes an earlier read already took: wait on for the rest of the time.
    }
    if (total) *total += got;
    return true;
}

bool RadioComPortDT::Write(uint32_t length, const void* data, uint32_t* written) {
    return WriteData(length, data, kInfinite, written);
}

bool RadioComPortDT::WriteData(uint32_t length, const void* data, uint32_t milliseconds, uint32_t* written) {
    if (written) *written = 0;
    if (!IsOpen()) {
        platform::setLastSerialError(serialError::kInvalidHandle);
        return false;
    }
    uint32_t count = 0;
    if (!m_device->write(data, length, &count, milliseconds)) {
        if (platform::lastSerialError() == serialError::kOperationAborted) return true;  // purged
        return false;
    }
    if (written) *written = count;
    return true;
}

bool RadioComPortDT::Purge() {
    using namespace platform::purge;
    return IsOpen() && m_device->purge(kTxAbort | kRxAbort | kTxClear | kRxClear);
}

uint32_t RadioComPortDT::Close() {
    return RadioComPort::Close();
}

}  // namespace OrvStack
