#pragma once
// Serial devices: a local COM port (overlapped I/O on Windows, termios elsewhere) or a
// networked one reached over RFC 2217 (a path of the form "rfc2217://host:port").
// One interface, shaped after what a Win32 COM handle offers, so the radio port above
// is written once. Every call that fails leaves a Win32 error code for lastSerialError().
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

// The Win32 device control block, byte for byte (28 bytes).
struct SerialDcb {
    uint32_t length = 28;
    uint32_t baudRate = 0;
    uint32_t flags = 0;  // fBinary .. fAbortOnError, the DCB bit-field word
    uint16_t reserved = 0;
    uint16_t xonLim = 0;
    uint16_t xoffLim = 0;
    uint8_t byteSize = 8;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    char xonChar = 0x11;
    char xoffChar = 0x13;
    char errorChar = 0;
    char eofChar = 0;
    char evtChar = 0;
    uint16_t reserved1 = 0;
};
static_assert(sizeof(SerialDcb) == 28, "SerialDcb must match the Win32 DCB");

// Bits of SerialDcb::flags.
namespace dcb {
constexpr uint32_t kBinary = 0x0001;
constexpr uint32_t kParity = 0x0002;
constexpr uint32_t kOutxCtsFlow = 0x0004;
constexpr uint32_t kOutxDsrFlow = 0x0008;
constexpr uint32_t kDtrControlMask = 0x0030;
constexpr uint32_t kDsrSensitivity = 0x0040;
constexpr uint32_t kTxContinueOnXoff = 0x0080;
constexpr uint32_t kOutX = 0x0100;
constexpr uint32_t kInX = 0x0200;
constexpr uint32_t kErrorChar = 0x0400;
constexpr uint32_t kNull = 0x0800;
constexpr uint32_t kRtsControlMask = 0x3000;
constexpr uint32_t kRtsControlHandshake = 0x2000;
constexpr uint32_t kAbortOnError = 0x4000;
}  // namespace dcb

struct SerialTimeouts {
    uint32_t readIntervalTimeout = 0;
    uint32_t readTotalTimeoutMultiplier = 0;
    uint32_t readTotalTimeoutConstant = 0;
    uint32_t writeTotalTimeoutMultiplier = 0;
    uint32_t writeTotalTimeoutConstant = 0;
};

// Comm-event mask bits (EV_*).
namespace commEvent {
constexpr uint32_t kRxChar = 0x0001;
constexpr uint32_t kRxFlag = 0x0002;
constexpr uint32_t kTxEmpty = 0x0004;
constexpr uint32_t kCts = 0x0008;
constexpr uint32_t kDsr = 0x0010;
constexpr uint32_t kRlsd = 0x0020;
constexpr uint32_t kBreak = 0x0040;
constexpr uint32_t kErr = 0x0080;
constexpr uint32_t kRing = 0x0100;
}  // namespace commEvent

// Modem-status bits (MS_*).
namespace modemStatus {
constexpr uint32_t kCtsOn = 0x0010;
constexpr uint32_t kDsrOn = 0x0020;
constexpr uint32_t kRingOn = 0x0040;
constexpr uint32_t kRlsdOn = 0x0080;
}  // namespace modemStatus

// EscapeCommFunction codes.
enum class SerialEscape : uint32_t {
    SetRts = 3,
    ClearRts = 4,
    SetDtr = 5,
    ClearDtr = 6,
    SetBreak = 8,
    ClearBreak = 9,
};

// PurgeComm flags.
namespace purge {
constexpr uint32_t kTxAbort = 0x1;
constexpr uint32_t kRxAbort = 0x2;
constexpr uint32_t kTxClear = 0x4;
constexpr uint32_t kRxClear = 0x8;
}  // namespace purge

// Win32 error codes the serial code reports.
namespace serialError {
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kSemTimeout = 121;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kIoDevice = 1117;
constexpr uint32_t kDeviceNotConnected = 1167;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kTimeout = 1460;  // ERROR_TIMEOUT: a bounded write could not go on
}  // namespace serialError

// A write bound that never ends.
constexpr uint32_t kSerialInfinite = 0xFFFFFFFFu;

class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    virtual bool getState(SerialDcb& out) = 0;
    virtual bool setState(const SerialDcb& dcb) = 0;
    virtual bool getTimeouts(SerialTimeouts& out) = 0;
    // Only the immediate-return form (interval MAXDWORD, everything else 0) is honoured
    // by every backend: reads never wait in the device.
    virtual bool setTimeouts(const SerialTimeouts& timeouts) = 0;
    virtual bool setupQueues(uint32_t inputBytes, uint32_t outputBytes) = 0;

    // Returns at once with what is buffered (possibly nothing: true with 0).
    virtual bool read(void* buffer, uint32_t length, uint32_t* got) = 0;
    // Returns when everything was handed to the device, or on failure. Whenever the device
    // stops taking bytes the write waits at most timeoutMs for it to go on (kSerialInfinite:
    // as long as it takes); one that could not fails with serialError::kTimeout, *written
    // telling what went. shutdown ends a waiting write at once (kOperationAborted).
    virtual bool write(const void* data, uint32_t length, uint32_t* written, uint32_t timeoutMs) = 0;
    virtual bool purge(uint32_t flags) = 0;
    virtual bool escape(SerialEscape function) = 0;
    virtual bool getModemStatus(uint32_t* status) = 0;
    virtual bool clearError() = 0;

    // Comm events. waitEvent blocks until an event of the mask happens (true, *mask set),
    // the mask is changed (true with *mask 0) or the device fails or is shut down (false).
    // Data arrival is reported once per arrival, not while data sits unread.
    virtual bool setEventMask(uint32_t mask) = 0;
    virtual bool waitEvent(uint32_t* mask) = 0;

    // Makes a pending waitEvent return and every later call fail; the object stays valid
    // until destroyed, so a thread still inside a call is safe.
    virtual void shutdown() = 0;
};

// What cuts a device's waits short: a flag another thread sets (non-zero) and never
// clears while the device lives. A networked port looks at it at least every
// kSerialAbortLookMs while it waits for its server (connect, negotiation, the answer to a
// command); an open or a setting then fails with serialError::kOperationAborted, and a
// line change or purge goes out unconfirmed. A write waiting for room is ended by
// shutdown, as on every device. A local device never waits for its device's answer, and
// ignores the flag.
using SerialAbortFlag = std::atomic<uint32_t>;
constexpr uint32_t kSerialAbortLookMs = 10;

// Opens a device exclusively. Paths starting with "rfc2217://" name a networked port
// ("rfc2217://host:port", host may be "[v6addr]"); anything else is a local device path
// used as given. On failure returns null and *error (when given) holds the Win32 code:
// 2 no such device, 3 no such path, 5 in use or not allowed, 995 aborted, others as they
// come. abort (may be null) stays in use by the device for as long as it lives.
std::unique_ptr<SerialDevice> openSerialDevice(std::wstring_view path, uint32_t* error,
                                               const SerialAbortFlag* abort = nullptr);

// The error code of the last failing serial call on this thread.
uint32_t lastSerialError();
void setLastSerialError(uint32_t code);

// The networked backend alone (path with or without the "rfc2217://" prefix). A server
// that does not take the connection within kRfc2217ConnectLimitMs counts as unreachable.
constexpr uint32_t kRfc2217ConnectLimitMs = 5000;
std::unique_ptr<SerialDevice> openRfc2217SerialDevice(std::wstring_view path, uint32_t* error,
                                                      const SerialAbortFlag* abort = nullptr);
bool isRfc2217Path(std::wstring_view path);

// Tests: a pseudo-terminal pair. Returns the controlling side as a device and the path
// of the terminal side; null where the platform has none.
std::unique_ptr<SerialDevice> openPseudoTerminalForTesting(std::wstring* terminalPath);

}  // namespace platform
