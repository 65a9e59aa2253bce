// Serial devices on termios: raw mode, the rate and framing of the device control block,
// modem lines through TIOCM*, break through TIOCSBRK/TIOCCBRK. Comm events come from
// poll() on the device plus a wake pipe; modem lines have no readiness to poll, so while
// modem events are asked for they are sampled every 10 ms.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Console.h"
#include "platform/Serial.h"

namespace platform {

namespace serial_posix {
// An opened terminal becomes a PosixSerialDevice that owns its descriptor and two pipes, and calls
// on it may come from several threads. One thread can sit in waitEvent while others read, write or
// change the mask; they store their change in an atomic first and then write to the wake pipe, so
// the waiter finds it on its next round. The close pipe does the same for a blocked writer at
// shutdown. Failures return false or null, and the device's own calls leave a Win32-style code in
// a per-thread slot.
bool setArbitraryRate(int fd, uint32_t rate);
uint32_t readArbitraryRate(int fd);
}  // namespace serial_posix

namespace {

// Per thread, so one thread's failure cannot overwrite the code another is about to read. The
// successful calls on the device leave the old value in place, so it means something only after a
// failure.
thread_local uint32_t t_lastSerialError = 0;

uint32_t win32FromErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return serialError::kFileNotFound;
        case ENOTDIR:
            return serialError::kPathNotFound;
        case EACCES:
        case EPERM:
        case EBUSY:
        // A refused flock reports this, so a device that is already open elsewhere looks like
        // denied access.
        case EWOULDBLOCK:
            return serialError::kAccessDenied;
        case EBADF:
            return serialError::kInvalidHandle;
        case EINVAL:
            return serialError::kInvalidParameter;
        case ENOTTY:
            return serialError::kInvalidFunction;
        case EIO:
            return serialError::kIoDevice;
        default:
            return serialError::kGenFailure;
    }
}

// Must run straight after the failing call, before anything else can change errno.
bool failErrno() {
    setLastSerialError(win32FromErrno(errno));
    return false;
}

bool fail(uint32_t code) {
    setLastSerialError(code);
    return false;
}

struct RateEntry {
    uint32_t rate;
    speed_t speed;
};
// speed_t values are system constants that need not equal the rate, hence the pairs. A rate
// without an entry is not an error: setState and getState turn to the arbitrary-rate calls for it.
constexpr RateEntry kRates[] = {
    {50, B50},         {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},       {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

bool speedForRate(uint32_t rate, speed_t* speed) {
    for (const auto& e : kRates) {
        if (e.rate == rate) {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

uint32_t rateForSpeed(speed_t speed) {
    for (const auto& e : kRates) {
        if (e.speed == speed) return e.rate;
    }
    // 0 can serve as "not in the table" because no entry has that rate.
    return 0;
}

constexpr uint32_t kModemEvents = commEvent::kCts | commEvent::kDsr | commEvent::kRlsd | commEvent::kRing;

uint32_t modemBitsFromTiocm(int bits) {
    uint32_t s = 0;
    if (bits & TIOCM_CTS) s |= modemStatus::kCtsOn;
    if (bits & TIOCM_DSR) s |= modemStatus::kDsrOn;
    if (bits & TIOCM_RNG) s |= modemStatus::kRingOn;
    if (bits & TIOCM_CAR) s |= modemStatus::kRlsdOn;
    return s;
}

// A non-blocking pipe, closed on exec.
bool openPipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking at both ends: wake must not stall its caller when the pipe is full, and
        // drainWake relies on an empty pipe ending its loop.
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    return true;
}

// Takes over the descriptor and all four pipe ends. After shutdown the object still exists but its
// calls fail; the descriptors stay open until destruction, so a thread on its way out never
// touches a reused number.
class PosixSerialDevice final : public SerialDevice {
public:
    PosixSerialDevice(int fd, const int wake[2], const int close[2])
        : m_fd(fd), m_wake_read(wake[0]), m_wake_write(wake[1]), m_close_read(close[0]), m_close_write(close[1]) {}

    // No other thread may still be inside a call: call shutdown, let the waiting and writing
    // threads return, and only then destroy.
    ~PosixSerialDevice() override {
        ::close(m_fd);
        for (int p : {m_wake_read, m_wake_write, m_close_read, m_close_write}) ::close(p);
    }

    bool getState(SerialDcb& out) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        termios t{};
        if (tcgetattr(m_fd, &t) != 0) return failErrno();
        std::lock_guard<std::mutex> lock(m_state_lock);
        // Starts from the last block given to setState, so fields that termios cannot hold come
        // back as they were set. What the terminal does know is then written over it.
        out = m_dcb;
        out.length = 28;
        uint32_t rate = rateForSpeed(cfgetospeed(&t));
        if (rate == 0) rate = serial_posix::readArbitraryRate(m_fd);
        out.baudRate = rate;
        switch (t.c_cflag & CSIZE) {
            case CS5:
                out.byteSize = 5;
                break;
            case CS6:
                out.byteSize = 6;
                break;
            case CS7:
                out.byteSize = 7;
                break;
            default:
                out.byteSize = 8;
                break;
        }
        // Parity is 0 for none, 1 for odd and 2 for even; stop bits are 0 for one and 2 for two.
        // setState uses the same codes.
        out.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
        out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
        // Cleared first, or a flow-control flag left in the stored block would survive after the
        // terminal had dropped it.
        out.flags &= ~(dcb::kOutxCtsFlow | dcb::kRtsControlMask | dcb::kOutX | dcb::kInX);
        if (t.c_cflag & CRTSCTS) out.flags |= dcb::kOutxCtsFlow | dcb::kRtsControlHandshake;
        if (t.c_iflag & IXON) out.flags |= dcb::kOutX;
        if (t.c_iflag & IXOFF) out.flags |= dcb::kInX;
        return true;
    }

    bool setState(const SerialDcb& d) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // Checked before anything is touched, so a refused block leaves the device as it was. The
        // size check also keeps the kSizes index within 0 to 3.
        if (d.byteSize < 5 || d.byteSize > 8 || d.parity > 2 || d.stopBits == 1 || d.stopBits > 2 || d.baudRate == 0) {
            return fail(serialError::kInvalidParameter);
        }
        termios t{};
        if (tcgetattr(m_fd, &t) != 0) return failErrno();
        cfmakeraw(&t);
        // CLOCAL makes the driver ignore the carrier line, so a missing carrier does not hang up
        // the port; CREAD turns the receiver on.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= kSizes[d.byteSize - 5];
        if (d.parity != 0) t.c_cflag |= PARENB | (d.parity == 1 ? PARODD : 0);
        if (d.stopBits == 2) t.c_cflag |= CSTOPB;
        // termios has one switch for both directions, so either request turns it on. A block that
        // asked only for CTS output flow therefore reads back from getState with the RTS handshake
        // as well.
        if ((d.flags & dcb::kOutxCtsFlow) || (d.flags & dcb::kRtsControlMask) == dcb::kRtsControlHandshake) {
            t.c_cflag |= CRTSCTS;
        }
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        if (d.flags & dcb::kOutX) t.c_iflag |= IXON;
        if (d.flags & dcb::kInX) t.c_iflag |= IXOFF;
        // With both at zero a read returns at once with whatever has arrived, which may be
        // nothing.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        speed_t speed{};
        const bool standard = speedForRate(d.baudRate, &speed);
        if (standard) {
            cfsetispeed(&t, speed);
            cfsetospeed(&t, speed);
        }
        if (tcsetattr(m_fd, TCSANOW, &t) != 0) return failErrno();
        // Has to follow tcsetattr: t still carries the speed read at the start, and applying it
        // afterwards would undo the special rate.
        if (!standard && !serial_posix::setArbitraryRate(m_fd, d.baudRate)) {
            return fail(serialError::kInvalidParameter);
        }
        std::lock_guard<std::mutex> lock(m_state_lock);
        // Stored only once the device has accepted everything, so getState never builds on a
        // refused block.
        m_dcb = d;
        return true;
    }

    bool getTimeouts(SerialTimeouts& out) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        std::lock_guard<std::mutex> lock(m_state_lock);
        out = m_timeouts;
        return true;
    }

    bool setTimeouts(const SerialTimeouts& timeouts) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        std::lock_guard<std::mutex> lock(m_state_lock);
        m_timeouts = timeouts;
        return true;
    }

    bool setupQueues(uint32_t, uint32_t) override {
        // The tty layer sizes its own buffers.
        return m_shutdown ? fail(serialError::kInvalidHandle) : true;
    }

    // Does not wait for data: an empty device is a success with *got at 0. It re-arms the receive
    // event whatever the outcome, since waitEvent reports kRxChar once and then holds it back
    // until the next read.
    bool read(void* buffer, uint32_t length, uint32_t* got) override {
        if (got) *got = 0;
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        ssize_t n = ::read(m_fd, buffer, length);
        rearmReceive();
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            return failErrno();
        }
        if (got) *got = static_cast<uint32_t>(n);
        return true;
    }

    // Loops until all bytes are taken, so true means the whole length was written. On timeout,
    // abort or error, *written still tells how many went out before.
    bool write(const void* data, uint32_t length, uint32_t* written, uint32_t timeoutMs) override {
        if (written) *written = 0;
        const auto* p = static_cast<const unsigned char*>(data);
        uint32_t done = 0;
        // The bound starts again whenever the device takes something.
        auto deadline = WriteDeadline(timeoutMs);
        while (done < length) {
            if (m_shutdown) return fail(serialError::kOperationAborted);
            ssize_t n = ::write(m_fd, p + done, length - done);
            if (n > 0) {
                done += static_cast<uint32_t>(n);
                if (written) *written = done;
                deadline = WriteDeadline(timeoutMs);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return failErrno();
            int wait = -1;
            if (timeoutMs != kSerialInfinite) {
                // Rounded up, so 0.4 ms left becomes a 1 ms wait and not a zero that would end the
                // write early. With a timeout of 0 the write goes on only as long as the device
                // takes bytes at once.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(serialError::kTimeout);
                // poll takes an int, while the timeout may use all 32 unsigned bits. A longer wait
                // is cut to 2^30 ms and the loop then works out the rest again.
                wait = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
            }
            // Flow control holds us back: wait for room, or for shutdown.
            pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_close_read, POLLIN, 0}};
            // The result is not examined further: room, shutdown and expiry are all told apart by
            // the checks at the top of the next round.
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) return failErrno();
        }
        return true;
    }

    bool purge(uint32_t flags) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // Abort and clear come to the same thing here, a flush of the kernel's queue in that
        // direction.
        const bool rx = flags & (purge::kRxAbort | purge::kRxClear);
        const bool tx = flags & (purge::kTxAbort | purge::kTxClear);
        if (!rx && !tx) return true;
        if (tcflush(m_fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) != 0) return failErrno();
        return true;
    }

    bool escape(SerialEscape function) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        int bits = 0;
        int rc = 0;
        switch (function) {
            case SerialEscape::SetDtr:
                bits = TIOCM_DTR;
                // TIOCMBIS and TIOCMBIC change only the lines named in bits, so DTR and RTS can be
                // switched without disturbing each other.
                rc = ioctl(m_fd, TIOCMBIS, &bits);
                break;
            case SerialEscape::ClearDtr:
                bits = TIOCM_DTR;
                rc = ioctl(m_fd, TIOCMBIC, &bits);
                break;
            case SerialEscape::SetRts:
                bits = TIOCM_RTS;
                rc = ioctl(m_fd, TIOCMBIS, &bits);
                break;
            case SerialEscape::ClearRts:
                bits = TIOCM_RTS;
                rc = ioctl(m_fd, TIOCMBIC, &bits);
                break;
            case SerialEscape::SetBreak:
                rc = ioctl(m_fd, TIOCSBRK);
                break;
            case SerialEscape::ClearBreak:
                rc = ioctl(m_fd, TIOCCBRK);
                break;
            default:
                return fail(serialError::kInvalidParameter);
        }
        return rc == 0 ? true : failErrno();
    }

    bool getModemStatus(uint32_t* status) override {
        if (status) *status = 0;
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        int bits = 0;
        if (ioctl(m_fd, TIOCMGET, &bits) != 0) return failErrno();
        if (status) *status = modemBitsFromTiocm(bits);
        return true;
    }

    bool clearError() override { return m_shutdown ? fail(serialError::kInvalidHandle) : true; }

    bool setEventMask(uint32_t mask) override {
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        // The mask goes in before the generation. The other way round, a wait that started in
        // between would record the new generation with the old mask and not notice the change.
        m_mask.store(mask);
        m_mask_generation.fetch_add(1);
        wake();
        return true;
    }

    // Blocks until a wanted event, a mask change, shutdown or a device error. A mask change ends
    // the wait with true and *mask at 0, even if the same mask was set again. The modem fields
    // have no lock, so only one thread at a time may wait.
    bool waitEvent(uint32_t* mask) override {
        if (mask) *mask = 0;
        const uint32_t generation = m_mask_generation.load();
        for (;;) {
            if (m_shutdown) return fail(serialError::kInvalidHandle);
            if (m_mask_generation.load() != generation) return true;
            const uint32_t want = m_mask.load();
            if (want == 0) {
                // Win32 fails a wait with no events to wait for.
                return fail(serialError::kInvalidParameter);
            }
            // Once kRxChar has been reported, POLLIN is left out until a read re-arms it;
            // otherwise unread bytes would make poll return at once every time. The descriptor
            // stays in the set, because hang-up and error are reported even with no events asked
            // for.
            const bool watchData = (want & commEvent::kRxChar) && m_rx_armed.load();
            const bool watchModem = (want & kModemEvents) && m_modem_pollable;
            // The first sample is only a baseline, so lines that are already on do not count as
            // changes. It is kept between waits, and a change that happens between two of them is
            // reported by the later one.
            if (watchModem && !m_modem_primed) {
                m_modem_primed = true;
                m_last_modem = sampleModem();
            }
            pollfd fds[2] = {{m_wake_read, POLLIN, 0}, {m_fd, static_cast<short>(watchData ? POLLIN : 0), 0}};
            int n = ::poll(fds, 2, watchModem ? 10 : -1);
            if (n < 0 && errno != EINTR) return failErrno();
            // Emptying the pipe loses no news: whoever writes to it has already stored its change,
            // and the top of the loop looks at all of it again.
            if (n > 0 && (fds[0].revents & POLLIN)) drainWake();
            if (n > 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                return fail(serialError::kDeviceNotConnected);
            }
            uint32_t events = 0;
            if (n > 0 && (fds[1].revents & POLLIN)) {
                m_rx_armed.store(false);
                events |= commEvent::kRxChar;
            }
            if (watchModem) {
                const uint32_t now = sampleModem();
                // The XOR catches both edges. CTS going from off to on, or from on to off, gives
                // kCts; a pulse that starts and ends between two samples goes unseen.
                const uint32_t changed = now ^ m_last_modem;
                m_last_modem = now;
                if (changed & modemStatus::kCtsOn) events |= commEvent::kCts;
                if (changed & modemStatus::kDsrOn) events |= commEvent::kDsr;
                if (changed & modemStatus::kRlsdOn) events |= commEvent::kRlsd;
                if (changed & modemStatus::kRingOn) events |= commEvent::kRing;
            }
            // The baseline has already moved on, so a change on a line outside the mask is dropped
            // and not kept for a later mask.
            events &= want;
            if (events != 0) {
                if (mask) *mask = events;
                return true;
            }
        }
    }

    void shutdown() override {
        // The exchange lets only the first call through, so repeated shutdowns are harmless. The
        // flag is set before either pipe is written, and a woken thread is sure to see it.
        if (m_shutdown.exchange(true)) return;
        wake();
        // Never drained: a writer that starts waiting after this still sees it.
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(m_close_write, &c, 1);
    }

private:
    // For an infinite timeout the value is just the current time; write does not look at it in
    // that case.
    static std::chrono::steady_clock::time_point WriteDeadline(uint32_t timeoutMs) {
        return std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeoutMs == kSerialInfinite ? 0 : timeoutMs);
    }

    uint32_t sampleModem() {
        int bits = 0;
        if (ioctl(m_fd, TIOCMGET, &bits) != 0) {
            // From the next round on, waitEvent stops sampling and sleeps without a time limit,
            // even if modem events are still in the mask.
            m_modem_pollable = false;  // a pseudo-terminal has no modem lines
            return 0;
        }
        return modemBitsFromTiocm(bits);
    }

    void rearmReceive() {
        // Only the change from disarmed to armed needs a wake, since the waiter is then polling
        // without POLLIN. Further reads cost no pipe write.
        if (!m_rx_armed.exchange(true)) wake();
    }

    void wake() {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake_write, &c, 1);  // a full pipe already wakes
    }

    void drainWake() {
        char buf[64];
        while (::read(m_wake_read, buf, sizeof buf) > 0) {}
    }

    const int m_fd;
    const int m_wake_read;
    const int m_wake_write;
    // Written once by shutdown, so that a write waiting for room wakes.
    const int m_close_read;
    const int m_close_write;
    std::atomic<bool> m_shutdown{false};
    std::atomic<uint32_t> m_mask{0};
    std::atomic<uint32_t> m_mask_generation{0};
    std::atomic<bool> m_rx_armed{true};
    // Used by the waiting thread only.
    bool m_modem_pollable = true;
    bool m_modem_primed = false;
    uint32_t m_last_modem = 0;

    // Guards m_dcb and m_timeouts. The timeouts are only kept for getTimeouts: read does not wait,
    // and write gets its limit as an argument.
    std::mutex m_state_lock;
    SerialDcb m_dcb{};
    SerialTimeouts m_timeouts{};
};

std::unique_ptr<SerialDevice> openTermios(std::wstring_view path, uint32_t* error) {
    auto setError = [error](uint32_t code) {
        setLastSerialError(code);
        if (error) *error = code;
    };
    const std::string narrow = wideToUtf8(path);
    // An embedded NUL would cut the path short at c_str() and open a different name from the one
    // asked for.
    if (narrow.empty() || narrow.find('\0') != std::string::npos) {
        setError(serialError::kInvalidName);
        return nullptr;
    }
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the process's controlling terminal.
    int fd = ::open(narrow.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(win32FromErrno(errno));
        return nullptr;
    }
    if (!isatty(fd)) {
        ::close(fd);
        setError(serialError::kInvalidFunction);
        return nullptr;
    }
    // No sharing: TIOCEXCL keeps other openers out, flock also catches a second open by a
    // privileged process or by this one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        // Saved before the close, which may change errno.
        const uint32_t code = win32FromErrno(errno);
        ::close(fd);
        setError(code);
        return nullptr;
    }
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        // Raw from the start, so bytes read before any setState are free of echo and line editing.
        // The rate stays as it was found.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
    }
    int wake[2];
    int closer[2];
    if (!openPipe(wake)) {
        setError(win32FromErrno(errno));
        ::close(fd);
        return nullptr;
    }
    if (!openPipe(closer)) {
        setError(win32FromErrno(errno));
        for (int f : {fd, wake[0], wake[1]}) ::close(f);
        return nullptr;
    }
    // From here the device owns all five descriptors; every earlier exit closes those it had
    // opened.
    return std::make_unique<PosixSerialDevice>(fd, wake, closer);
}

}  // namespace

// The returned device is the master side; a test opens the path it receives to play the other end.
// On failure the result is null and *terminalPath is left alone.
std::unique_ptr<SerialDevice> openPseudoTerminalForTesting(std::wstring* terminalPath) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        ::close(master);
        return nullptr;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return nullptr;
    }
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    int wake[2];
    int closer[2];
    if (!openPipe(wake)) {
        ::close(master);
        return nullptr;
    }
    if (!openPipe(closer)) {
        for (int f : {master, wake[0], wake[1]}) ::close(f);
        return nullptr;
    }
    if (terminalPath) *terminalPath = utf8ToWide(name);
    return std::make_unique<PosixSerialDevice>(master, wake, closer);
}

uint32_t lastSerialError() {
    return t_lastSerialError;
}
void setLastSerialError(uint32_t code) {
    t_lastSerialError = code;
}

std::unique_ptr<SerialDevice> openSerialDevice(std::wstring_view path, uint32_t* error, const SerialAbortFlag* abort) {
    if (error) *error = 0;
    if (isRfc2217Path(path)) return openRfc2217SerialDevice(path, error, abort);
    return openTermios(path, error);
}

}  // namespace platform
