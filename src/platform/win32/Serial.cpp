// COM devices on Win32: overlapped I/O with one OVERLAPPED (and event) per kind of call,
// so that the event thread's WaitCommEvent, reads and writes can be in flight together.
#include "platform/Serial.h"

#include <atomic>
#include <cstring>

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

// getState and setState copy the whole block with memcpy, so a shifted field would silently
// configure the port wrongly.
static_assert(sizeof(DCB) == sizeof(SerialDcb), "SerialDcb must match DCB byte for byte");
static_assert(offsetof(DCB, BaudRate) == offsetof(SerialDcb, baudRate));
static_assert(offsetof(DCB, XonLim) == offsetof(SerialDcb, xonLim));
static_assert(offsetof(DCB, ByteSize) == offsetof(SerialDcb, byteSize));
static_assert(offsetof(DCB, EvtChar) == offsetof(SerialDcb, evtChar));
static_assert(sizeof(COMMTIMEOUTS) == sizeof(SerialTimeouts));

// Kept per thread, so that a failure on the event thread does not replace the code a reader or
// writer is about to ask for.
thread_local uint32_t t_lastSerialError = 0;

bool fail(uint32_t code) {
    setLastSerialError(code);
    return false;
}

// Call it directly after the failing Win32 call, before anything else can change the last error. A
// zero code becomes kGenFailure, so that a failure never carries the code for success.
bool failLast() {
    DWORD code = GetLastError();
    return fail(code != 0 ? code : serialError::kGenFailure);
}

// A reusable OVERLAPPED with its own manual-reset event. get() prepares it for a new call, while
// raw() gives the same record untouched, for cancelling or collecting the call in flight. It
// serves one call at a time, and it cannot be copied because the system keeps its address and the
// event has one owner.
class Overlapped {
public:
    Overlapped() {
        std::memset(&m_overlapped, 0, sizeof m_overlapped);
        m_overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    ~Overlapped() {
        if (m_overlapped.hEvent != nullptr) CloseHandle(m_overlapped.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    bool valid() const { return m_overlapped.hEvent != nullptr; }
    OVERLAPPED* get() {
        // Wipes the previous call's outcome, so this must not run while a call on this record is
        // still pending.
        ResetEvent(m_overlapped.hEvent);
        m_overlapped.Internal = 0;
        m_overlapped.InternalHigh = 0;
        m_overlapped.Offset = 0;
        m_overlapped.OffsetHigh = 0;
        return &m_overlapped;
    }
    HANDLE event() const { return m_overlapped.hEvent; }
    OVERLAPPED* raw() { return &m_overlapped; }

private:
    OVERLAPPED m_overlapped;
};

// Owns an open communications handle. Calls begin overlapped I/O and then wait for it, so they
// look synchronous to the caller. shutdown() works in two ways: the flag turns away new calls, and
// the stop event ends a write or event wait already under way. A read, a write and an event wait
// may overlap, but not two of the same kind, since each kind has a single OVERLAPPED.
class Win32SerialDevice final : public SerialDevice {
public:
    // Event creation may fail here without a sign; the opener must ask usable() before handing the
    // device out.
    explicit Win32SerialDevice(HANDLE device) : m_device(device), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    ~Win32SerialDevice() override {
        // This signals waiting calls but does not wait for them, so other threads must have left
        // the device before it is destroyed.
        shutdown();
        CloseHandle(m_device);
        if (m_stop != nullptr) CloseHandle(m_stop);
    }

    bool usable() const { return m_stop != nullptr && m_read.valid() && m_write.valid() && m_event.valid(); }

    bool getState(SerialDcb& out) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(m_device, &dcb) == FALSE) return failLast();
        std::memcpy(static_cast<void*>(&out), &dcb, sizeof out);
        return true;
    }

    bool setState(const SerialDcb& state) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        DCB dcb;
        std::memcpy(&dcb, &state, sizeof dcb);
        // Whatever length the caller's block holds is replaced, because SetCommState relies on
        // this field.
        dcb.DCBlength = sizeof dcb;
        return SetCommState(m_device, &dcb) != FALSE || failLast();
    }

    bool getTimeouts(SerialTimeouts& out) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        COMMTIMEOUTS timeouts{};
        if (GetCommTimeouts(m_device, &timeouts) == FALSE) return failLast();
        out.readIntervalTimeout = timeouts.ReadIntervalTimeout;
        out.readTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
        out.readTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
        out.writeTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
        out.writeTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
        return true;
    }

    bool setTimeouts(const SerialTimeouts& in) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // Filled by position: the order must stay that of the COMMTIMEOUTS fields.
        COMMTIMEOUTS timeouts{in.readIntervalTimeout, in.readTotalTimeoutMultiplier, in.readTotalTimeoutConstant,
                              in.writeTotalTimeoutMultiplier, in.writeTotalTimeoutConstant};
        return SetCommTimeouts(m_device, &timeouts) != FALSE || failLast();
    }

    bool setupQueues(uint32_t inputBytes, uint32_t outputBytes) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        return SetupComm(m_device, inputBytes, outputBytes) != FALSE || failLast();
    }

    // Success with *got at 0 means that nothing was there, which is not an error.
    bool read(void* buffer, uint32_t length, uint32_t* got) override {
        if (got != nullptr) *got = 0;
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        DWORD count = 0;
        if (ReadFile(m_device, buffer, length, nullptr, m_read.get()) == FALSE) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return fail(error);
            // Reads are set up to return at once; a driver that pends one anyway (wine on
            // a port without hardware does) must not block the caller: take what is there.
            if (WaitForSingleObject(m_read.event(), 0) != WAIT_OBJECT_0) CancelIoEx(m_device, m_read.raw());
            // Cancelling only asks. Waiting here keeps the caller's buffer and the record valid
            // until the system has finished with them. An aborted read is not a failure: the call
            // still returns true with the count collected.
            if (GetOverlappedResult(m_device, m_read.raw(), &count, TRUE) == FALSE &&
                GetLastError() != ERROR_OPERATION_ABORTED) {
                return failLast();
            }
        } else if (GetOverlappedResult(m_device, m_read.raw(), &count, TRUE) == FALSE) {
            return failLast();
        }
        if (got != nullptr) *got = count;
        return true;
    }

    // Loops until the device has taken everything. If 60 of 100 bytes go in the first round, the
    // second offers the 40 from offset 60 with a fresh timeoutMs. *written follows each round, so
    // a failing call still tells how far it came. A length of 0 succeeds without touching the
    // device.
    bool write(const void* data, uint32_t length, uint32_t* written, uint32_t timeoutMs) override {
        if (written != nullptr) *written = 0;
        const auto* bytes = static_cast<const unsigned char*>(data);
        uint32_t done = 0;
        while (done < length) {
            if (m_shutdown) return fail(serialError::kOperationAborted);
            DWORD count = 0;
            if (!completeWrite(WriteFile(m_device, bytes + done, length - done, nullptr, m_write.get()), timeoutMs,
                               &count)) {
                // A cancelled write still reports what went before it.
                if (written != nullptr) *written = done + count;
                return false;
            }
            if (count == 0) return fail(serialError::kTimeout);  // a driver write time-out passed
            done += count;
            if (written != nullptr) *written = done;
        }
        return true;
    }

    bool purge(uint32_t flags) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        return PurgeComm(m_device, flags) != FALSE || failLast();
    }

    bool escape(SerialEscape function) override {
        // The cast passes the enum's value on unchanged, so SerialEscape must use the Win32
        // function codes.
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        return EscapeCommFunction(m_device, static_cast<DWORD>(function)) != FALSE || failLast();
    }

    bool getModemStatus(uint32_t* status) override {
        if (status != nullptr) *status = 0;
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        DWORD value = 0;
        if (GetCommModemStatus(m_device, &value) == FALSE) return failLast();
        if (status != nullptr) *status = value;
        return true;
    }

    // ClearCommError also lets I/O go on after a line error; the error bits and queue counts it
    // returns are dropped.
    bool clearError() override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        DWORD errors = 0;
        COMSTAT status{};
        return ClearCommError(m_device, &errors, &status) != FALSE || failLast();
    }

    bool setEventMask(uint32_t mask) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // A WaitCommEvent in progress completes with an empty mask, as the header promises.
        return SetCommMask(m_device, mask) != FALSE || failLast();
    }

    bool waitEvent(uint32_t* mask) override {
        if (mask != nullptr) *mask = 0;
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // Cleared first, so that events from an earlier wait cannot be reported again. The system
        // writes to this member while the wait is pending.
        m_event_mask = 0;
        DWORD ignored = 0;
        if (!complete(WaitCommEvent(m_device, &m_event_mask, m_event.get()), m_event, &ignored)) return false;
        if (mask != nullptr) *mask = m_event_mask;
        return true;
    }

    void shutdown() override {
        // The flag goes up before the event is set, so a thread woken by the event already finds
        // the device shut. Neither is ever reset, and repeated calls do nothing.
        if (m_shutdown.exchange(true)) return;
        if (m_stop != nullptr) SetEvent(m_stop);
    }

private:
    // Finishes one overlapped call: waits for it or for shutdown, which cancels it.
    bool complete(BOOL started, Overlapped& overlapped, DWORD* count) {
        if (started == FALSE) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return fail(error);
            // With both signalled, the lower index wins: an operation that has finished is
            // reported as such even during shutdown.
            HANDLE objects[2] = {overlapped.event(), m_stop};
            DWORD which = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) {
                CancelIoEx(m_device, overlapped.raw());
                // Waits for the cancelled call to end, since the system may use its record until
                // then. Its result is discarded.
                GetOverlappedResult(m_device, overlapped.raw(), count, TRUE);
                *count = 0;
                return fail(serialError::kOperationAborted);
            }
        }
        if (GetOverlappedResult(m_device, overlapped.raw(), count, TRUE) == FALSE) return failLast();
        return true;
    }

    // A write the device takes nothing more of within timeoutMs is cancelled: what went
    // before counts, the rest fails with kTimeout (each call's bound starts afresh, so it
    // holds whenever the device stops taking bytes).
    bool completeWrite(BOOL started, uint32_t timeoutMs, DWORD* count) {
        *count = 0;
        if (started == FALSE) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return fail(error);
            // As in complete(), the write's own event comes first, so a finished write beats a
            // simultaneous shutdown.
            HANDLE objects[2] = {m_write.event(), m_stop};
            const DWORD which =
                WaitForMultipleObjects(2, objects, FALSE, timeoutMs == kSerialInfinite ? INFINITE : timeoutMs);
            if (which != WAIT_OBJECT_0) {
                CancelIoEx(m_device, m_write.raw());
                // The wait matters here too: the caller's data must stay untouched until the
                // system has let go of it.
                if (GetOverlappedResult(m_device, m_write.raw(), count, TRUE) == FALSE) *count = 0;
                // Progress turns a time-out into success, and write() then offers the remainder.
                // After shutdown the call fails even if bytes went out, but count keeps them for
                // the caller.
                if (which == WAIT_TIMEOUT && *count != 0) return true;  // it moved: go on
                return fail(which == WAIT_TIMEOUT ? serialError::kTimeout : serialError::kOperationAborted);
            }
        }
        if (GetOverlappedResult(m_device, m_write.raw(), count, TRUE) == FALSE) return failLast();
        return true;
    }

    HANDLE m_device;
    HANDLE m_stop;  // manual reset, set by shutdown
    // Atomic because shutdown() may come from another thread than the calls that test it.
    std::atomic<bool> m_shutdown{false};
    Overlapped m_read;
    Overlapped m_write;
    Overlapped m_event;
    DWORD m_event_mask = 0;  // written by the system when WaitCommEvent completes
};

// Accepts COM1 to COM999 in upper or lower case. Setting bit 0x20 folds the letters: 'C' (0x43)
// and 'c' (0x63) both give 0x63. "COM10" passes, while "COM1234" is too long and "COMA" has no
// number.
bool isPlainComName(std::wstring_view path) {
    if (path.size() < 4 || path.size() > 6) return false;
    if ((path[0] | 0x20) != L'c' || (path[1] | 0x20) != L'o' || (path[2] | 0x20) != L'm') return false;
    for (size_t i = 3; i < path.size(); ++i) {
        if (path[i] < L'0' || path[i] > L'9') return false;
    }
    // No leading zero, so "COM0" and "COM01" are opened just as they were given.
    return path[3] != L'0';
}

}  // namespace

// Successful device calls leave the old code in place, so it means something only after a failure.
uint32_t lastSerialError() {
    return t_lastSerialError;
}

void setLastSerialError(uint32_t code) {
    t_lastSerialError = code;
}

std::unique_ptr<SerialDevice> openNativeSerialDevice(std::wstring_view path, uint32_t* error) {
    auto failWith = [error](uint32_t code) -> std::unique_ptr<SerialDevice> {
        setLastSerialError(code);
        if (error != nullptr) *error = code;
        return nullptr;
    };
    // An embedded null would cut the name short at c_str() and open a different device than the
    // one asked for.
    if (path.empty() || path.find(L'\0') != std::wstring_view::npos) return failWith(serialError::kInvalidName);
    // "COM10" and above open only through the device namespace; the prefix is harmless
    // for the lower numbers too.
    std::wstring device = isPlainComName(path) ? L"\\\\.\\" + std::wstring(path) : std::wstring(path);
    // Share mode 0 makes the open exclusive. FILE_FLAG_OVERLAPPED is essential: without it a
    // pending WaitCommEvent would hold up reads and writes on the same handle.
    HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return failWith(code != 0 ? code : serialError::kGenFailure);
    }
    // Only a communications device has a device control block.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Consoles are character devices too, so the type alone does not settle it; GetCommState must
    // succeed as well.
    if (GetFileType(handle) != FILE_TYPE_CHAR || GetCommState(handle, &dcb) == FALSE) {
        CloseHandle(handle);
        return failWith(serialError::kInvalidFunction);
    }
    // From here on the device object owns the handle, and no later path may close it directly.
    auto result = std::make_unique<Win32SerialDevice>(handle);
    if (!result->usable()) return failWith(serialError::kGenFailure);  // the destructor closes the handle
    if (error != nullptr) *error = 0;
    return result;
}

// Chooses between a network port and a local one by the form of the path. The abort flag reaches
// only the RFC 2217 branch; a native open does not look at it.
std::unique_ptr<SerialDevice> openSerialDevice(std::wstring_view path, uint32_t* error, const SerialAbortFlag* abort) {
    if (error != nullptr) *error = 0;
    if (isRfc2217Path(path)) return openRfc2217SerialDevice(path, error, abort);
    return openNativeSerialDevice(path, error);
}

// The result is null and the path is emptied, so callers must be ready to do without a terminal
// pair.
std::unique_ptr<SerialDevice> openPseudoTerminalForTesting(std::wstring* terminalPath) {
    if (terminalPath != nullptr) terminalPath->clear();
    return nullptr;  // Windows has no pseudo-terminal pairs
}

}  // namespace platform
