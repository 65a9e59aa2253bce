// A serial device on a networked serial server: Telnet with the COM-PORT option
// (RFC 2217) over a TCP socket. A receive thread parses the stream into a bounded receive
// buffer, keeps the modem lines from NOTIFY-MODEMSTATE and records the server's answers,
// which the setting calls wait for (bounded), so a refused rate is seen as a failure.
// Every wait for the server's answer (connect, negotiation, settings) also watches the
// owner's abort flag, so that a server that stops short never holds a stop; a send that
// waits for room is ended by shutdown.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/Serial.h"
#include "platform/Socket.h"
#include "platform/common/Rfc2217Telnet.h"

namespace platform {

namespace {

using namespace rfc2217;

constexpr std::wstring_view kScheme = L"rfc2217://";
constexpr size_t kReceiveCapacity = 65536;
constexpr uint32_t kNegotiationTimeoutMs = 3000;
constexpr uint32_t kAnswerTimeoutMs = 2000;
// How long an open waits for the modem lines, and how often a read of them asks anew.
constexpr uint32_t kModemAnswerMs = 300;
constexpr uint32_t kModemPollIntervalMs = 100;

bool fail(uint32_t code) {
    setLastSerialError(code);
    return false;
}

void report(const std::string& endpoint, const char* what) {
    writeConsole("platform::Rfc2217Serial::Open, " + std::string(what) + ": " + endpoint + "\r\n");
}

struct Endpoint {
    std::string host;
    std::string port;
};

bool parseEndpoint(std::wstring_view path, Endpoint* out) {
    if (path.size() >= kScheme.size() && path.substr(0, kScheme.size()) == kScheme) path.remove_prefix(kScheme.size());
    while (!path.empty() && path.back() == L'/') path.remove_suffix(1);
    const std::string text = wideToUtf8(path);
    std::string host;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (rest.empty() || rest[0] != ':') return false;
        rest.erase(0, 1);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        rest = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) return false;  // a v6 address needs brackets
    }
    if (host.empty() || rest.empty() || rest.size() > 5) return false;
    uint32_t port = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') return false;
    }
    out->host = host;
    out->port = rest;
    return true;
}

uint8_t parityCode(uint8_t dcbParity) {
    return static_cast<uint8_t>(dcbParity + 1);
}  // none=1 ...
uint8_t stopCode(uint8_t dcbStop) {
    return dcbStop == 0 ? 1 : (dcbStop == 1 ? 3 : 2);
}

bool isAborted(const SerialAbortFlag* abort) {
    return abort != nullptr && abort->load() != 0;
}

// Waits on cv until ready() or the time is up, looking at the abort between slices.
enum class Waited { Ready, TimedOut, Aborted };
template <class Ready>
Waited waitOrAbort(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
                   const SerialAbortFlag* abort, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ready()) return Waited::Ready;
        if (isAborted(abort)) return Waited::Aborted;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return Waited::TimedOut;
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(abort != nullptr ? kSerialAbortLookMs : timeoutMs));
        cv.wait_for(lock, slice, ready);
    }
}

// A connect that gives up after limitMs or at the abort (a server whose handshake never
// completes would otherwise hold the open for the system's whole connect time-out, minutes).
// Returns 0, or the serial error code.
uint32_t connectWithin(SocketHandle socket, const SocketAddress& address, uint32_t limitMs,
                       const SerialAbortFlag* abort) {
    if (setNonBlocking(socket, true) != 0) return connectSocket(socket, address) == 0 ? 0 : serialError::kFileNotFound;
    if (connectSocket(socket, address) != 0) {
        const int32_t error = lastSocketError();
        if (error != kWsaEWouldBlock && error != kWsaEInProgress) return serialError::kFileNotFound;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            if (isAborted(abort)) return serialError::kOperationAborted;
            const int ready = waitWritable(socket, kSerialAbortLookMs);
            if (ready < 0) return serialError::kFileNotFound;
            if (ready > 0) break;
            if (std::chrono::steady_clock::now() >= end) return serialError::kFileNotFound;
        }
        int32_t outcome = 0;
        if (pendingSocketError(socket, &outcome) != 0 || outcome != 0) return serialError::kFileNotFound;
    }
    return setNonBlocking(socket, false) == 0 ? 0 : serialError::kFileNotFound;
}

class Rfc2217SerialDevice final : public SerialDevice, private TelnetSink {
public:
    Rfc2217SerialDevice(SocketHandle socket, std::string endpoint, const SerialAbortFlag* abort)
        : m_socket(socket), m_endpoint(std::move(endpoint)), m_abort(abort) {
        m_dcb.baudRate = 9600;
        m_receiver = std::thread([this] { receiveLoop(); });
    }

    ~Rfc2217SerialDevice() override {
        shutdown();
        if (m_receiver.joinable()) m_receiver.join();
        closeSocket(m_socket);
        socketCleanup();
    }

    // Returns 0 once the server agreed to the COM-PORT option, else the error code.
    uint32_t negotiate() {
        std::string hello = negotiation(kWill, kOptionComPort);
        hello += negotiation(kWill, kOptionBinary);
        hello += negotiation(kDo, kOptionBinary);
        hello += negotiation(kWill, kOptionSuppressGoAhead);
        hello += negotiation(kDo, kOptionSuppressGoAhead);
        if (!sendRaw(hello, kNegotiationTimeoutMs)) {
            if (aborted()) return serialError::kOperationAborted;
            report(m_endpoint, "server closed the connection");
            return serialError::kAccessDenied;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        const Waited answered = waitOrAbort(m_cv, lock, kNegotiationTimeoutMs, m_abort,
                                            [this] { return m_com_port != ComPort::Asked || m_closed; });
        if (answered == Waited::Aborted) return serialError::kOperationAborted;
        if (m_com_port == ComPort::Accepted) {
            lock.unlock();
            uint64_t before = 0;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                before = m_modem_seq;
            }
            // Carrier detect and ring come from the server's notifications.
            if (!sendRaw(comPortCommand(kSetModemStateMask, 0xFF)))
                return aborted() ? serialError::kOperationAborted : serialError::kDeviceNotConnected;
            // A server that reports changes only would leave a carrier that is already
            // there unseen: ask for the lines as they are now. Whichever answer comes
            // first (to the mask or to the poll) will do.
            if (!pollModemState(true))
                return aborted() ? serialError::kOperationAborted : serialError::kDeviceNotConnected;
            std::unique_lock<std::mutex> wait(m_lock);
            if (waitOrAbort(m_cv, wait, kModemAnswerMs, m_abort, [&] { return m_modem_seq != before || m_closed; }) ==
                Waited::Aborted)
                return serialError::kOperationAborted;
            return 0;
        }
        if (m_com_port == ComPort::Refused) {
            report(m_endpoint, "server refused the COM-PORT option");
            return serialError::kNotSupported;
        }
        if (m_closed) {
            // Our simulator and most port servers close at once when the port is taken.
            report(m_endpoint, "server closed the connection");
            return serialError::kAccessDenied;
        }
        report(m_endpoint, "no answer to the COM-PORT option");
        return serialError::kSemTimeout;
    }

    bool getState(SerialDcb& out) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!usable()) return fail(failureCode());
        out = m_dcb;
        return true;
    }

    bool setState(const SerialDcb& d) override {
        if (d.baudRate == 0 || d.byteSize < 5 || d.byteSize > 8 || d.parity > 4 || d.stopBits > 2) {
            return fail(serialError::kInvalidParameter);
        }
        uint8_t flow = kControlNoFlow;
        if ((d.flags & dcb::kOutxCtsFlow) || (d.flags & dcb::kRtsControlMask) == dcb::kRtsControlHandshake) {
            flow = kControlHardware;
        } else if (d.flags & (dcb::kOutX | dcb::kInX)) {
            flow = kControlXonXoff;
        }
        const uint8_t be[4] = {static_cast<uint8_t>(d.baudRate >> 24), static_cast<uint8_t>(d.baudRate >> 16),
                               static_cast<uint8_t>(d.baudRate >> 8), static_cast<uint8_t>(d.baudRate)};
        const uint8_t size = d.byteSize;
        const uint8_t parity = parityCode(d.parity);
        const uint8_t stop = stopCode(d.stopBits);
        struct Step {
            uint8_t command;
            const uint8_t* value;
            size_t length;
        };
        const Step steps[] = {{kSetBaudRate, be, 4},
                              {kSetDataSize, &size, 1},
                              {kSetParity, &parity, 1},
                              {kSetStopSize, &stop, 1},
                              {kSetControl, &flow, 1}};
        for (const Step& s : steps) {
            std::vector<uint8_t> answer;
            const Answer got = transact(s.command, s.value, s.length, &answer);
            if (got == Answer::Failed) return false;
            // A setting is only taken for applied once the server says so.
            if (got == Answer::Unconfirmed) return fail(serialError::kOperationAborted);
            // The server answers with the value it now uses; anything else is a refusal.
            if (answer.size() != s.length || !std::equal(answer.begin(), answer.end(), s.value)) {
                return fail(serialError::kInvalidParameter);
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_dcb = d;
        m_dcb.length = 28;
        return true;
    }

    bool getTimeouts(SerialTimeouts& out) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!usable()) return fail(failureCode());
        out = m_timeouts;
        return true;
    }

    bool setTimeouts(const SerialTimeouts& timeouts) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!usable()) return fail(failureCode());
        m_timeouts = timeouts;
        return true;
    }

    bool setupQueues(uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> lock(m_lock);
        return usable() ? true : fail(failureCode());
    }

    bool read(void* buffer, uint32_t length, uint32_t* got) override {
        if (got) *got = 0;
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        if (m_received.empty()) return m_closed ? fail(serialError::kDeviceNotConnected) : true;
        const size_t n = std::min<size_t>(length, m_received.size());
        std::copy_n(m_received.begin(), n, static_cast<uint8_t*>(buffer));
        m_received.erase(m_received.begin(), m_received.begin() + static_cast<std::ptrdiff_t>(n));
        if (got) *got = static_cast<uint32_t>(n);
        m_cv.notify_all();  // room for the receive thread
        return true;
    }

    bool write(const void* data, uint32_t length, uint32_t* written, uint32_t timeoutMs) override {
        if (written) *written = 0;
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::string out;
        out.reserve(length + 16);
        appendEscaped(out, bytes, length);
        std::lock_guard<std::mutex> lock(m_send_lock);
        size_t sent = 0;
        const Sent result = sendLocked(out, timeoutMs, &sent);
        if (result == Sent::All) {
            if (written) *written = length;
            return true;
        }
        if (result == Sent::Failed)
            return fail(isShutdown() ? serialError::kOperationAborted : serialError::kDeviceNotConnected);
        // Timed out: the bytes that went count; a doubled IAC cut in half is finished
        // first thing next time, or the server would read the next byte as a command.
        uint32_t taken = 0;
        for (size_t at = 0; taken < length && at < sent; ++taken) {
            const size_t width = bytes[taken] == kIac ? 2 : 1;
            if (at + width > sent) m_owed.assign(out, at + (sent - at), width - (sent - at));
            at += width;
        }
        if (written) *written = taken;
        return fail(serialError::kTimeout);
    }

    bool purge(uint32_t flags) override {
        const bool rx = flags & (purge::kRxAbort | purge::kRxClear);
        const bool tx = flags & (purge::kTxAbort | purge::kTxClear);
        if (!rx && !tx) return true;
        if (rx) clearReceived();  // also unblocks a receive thread waiting for room
        const uint8_t what = rx && tx ? kPurgeBoth : (rx ? kPurgeReceive : kPurgeTransmit);
        std::vector<uint8_t> answer;
        if (transact(kPurgeData, &what, 1, &answer) == Answer::Failed) return false;
        // Everything the server sent before its answer is older than the purge.
        if (rx) clearReceived();
        return true;
    }

    bool escape(SerialEscape function) override {
        uint8_t value = 0;
        switch (function) {
            case SerialEscape::SetDtr:
                value = kControlDtrOn;
                break;
            case SerialEscape::ClearDtr:
                value = kControlDtrOff;
                break;
            case SerialEscape::SetRts:
                value = kControlRtsOn;
                break;
            case SerialEscape::ClearRts:
                value = kControlRtsOff;
                break;
            case SerialEscape::SetBreak:
                value = kControlBreakOn;
                break;
            case SerialEscape::ClearBreak:
                value = kControlBreakOff;
                break;
            default:
                return fail(serialError::kInvalidParameter);
        }
        std::vector<uint8_t> answer;
        // Under the abort the line changes as asked, unconfirmed, as a local port's would.
        return transact(kSetControl, &value, 1, &answer) != Answer::Failed;
    }

    bool getModemStatus(uint32_t* status) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (status) *status = 0;
            if (!usable()) return fail(failureCode());
            if (status) *status = m_modem & 0xF0u;
        }
        // A fresh look: the answer updates the lines (and raises their events) when it comes.
        pollModemState(false);
        return true;
    }

    bool clearError() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return usable() ? true : fail(failureCode());
    }

    bool setEventMask(uint32_t mask) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_shutdown) return fail(serialError::kInvalidHandle);
        m_mask = mask;
        m_pending &= mask;
        ++m_mask_generation;
        m_cv.notify_all();
        return true;
    }

    bool waitEvent(uint32_t* mask) override {
        if (mask) *mask = 0;
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_mask == 0) return fail(serialError::kInvalidParameter);
        const uint64_t generation = m_mask_generation;
        m_cv.wait(lock, [&] { return m_pending != 0 || m_mask_generation != generation || m_closed || m_shutdown; });
        if (m_pending != 0) {
            if (mask) *mask = m_pending;
            m_pending = 0;
            return true;
        }
        if (m_mask_generation != generation) return true;
        return fail(failureCode());
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_shutdown) return;
            m_shutdown = true;
            m_cv.notify_all();
        }
        shutdownSocket(m_socket, ShutdownHow::Both);
    }

private:
    enum class ComPort { Asked, Accepted, Refused };

    bool usable() const { return !m_shutdown && !m_closed; }
    bool aborted() const { return isAborted(m_abort); }
    uint32_t failureCode() const { return m_shutdown ? serialError::kInvalidHandle : serialError::kDeviceNotConnected; }

    void clearReceived() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.clear();
        m_cv.notify_all();
    }

    // NOTIFY-MODEMSTATE from the client asks the server for the modem lines. At most one
    // poll per kModemPollIntervalMs unless forced, so that frequent reads stay cheap.
    // A poll that is not forced gives way to a write in progress: the lines are asked for
    // again soon enough, and a carrier check must not wait behind a stalled write.
    bool pollModemState(bool force) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!force && now - m_last_modem_poll < std::chrono::milliseconds(kModemPollIntervalMs)) return true;
            m_last_modem_poll = now;
        }
        const std::string poll = comPortCommand(kNotifyModemState, nullptr, 0);
        if (force) return sendRaw(poll);
        std::unique_lock<std::mutex> lock(m_send_lock, std::try_to_lock);
        return !lock.owns_lock() || sendCommandLocked(poll, kModemPollIntervalMs);
    }

    enum class Sent { All, TimedOut, Failed };

    // Under m_send_lock: what an earlier send left owing, then bytes. Whenever the socket
    // stops taking them it waits at most timeoutMs (a server that stops reading must not
    // hold the caller); *sent is how much of bytes went. Not cut into slices to look at the
    // abort: a Windows send cancelled early may still have gone (shutdown ends one).
    Sent sendLocked(const std::string& bytes, uint32_t timeoutMs, size_t* sent) {
        *sent = 0;
        while (!m_owed.empty() || *sent < bytes.size()) {
            const int n =
                sendSocketGatherWithin(m_socket, m_owed.data(), static_cast<int>(m_owed.size()), bytes.data() + *sent,
                                       static_cast<int>(bytes.size() - *sent), timeoutMs);
            if (n < 0) return lastSocketError() == kWsaETimedOut ? Sent::TimedOut : Sent::Failed;
            if (n == 0) return Sent::Failed;
            size_t taken = static_cast<size_t>(n);
            const size_t fromOwed = std::min(taken, m_owed.size());
            m_owed.erase(0, fromOwed);
            *sent += taken - fromOwed;
        }
        return Sent::All;
    }

    // A Telnet command or negotiation: cut short by the bound, its rest is owed, so that
    // the server never sees half of one followed by something else.
    bool sendRaw(const std::string& bytes, uint32_t timeoutMs = kAnswerTimeoutMs) {
        std::lock_guard<std::mutex> lock(m_send_lock);
        return sendCommandLocked(bytes, timeoutMs);
    }

    bool sendCommandLocked(const std::string& bytes, uint32_t timeoutMs) {
        size_t sent = 0;
        const Sent result = sendLocked(bytes, timeoutMs, &sent);
        if (result == Sent::TimedOut) m_owed.append(bytes, sent, std::string::npos);
        if (result != Sent::All)
            setLastSerialError(result == Sent::TimedOut ? serialError::kTimeout : failureCodeLocked());
        return result == Sent::All;
    }

    bool isShutdown() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_shutdown;
    }

    uint32_t failureCodeLocked() {
        std::lock_guard<std::mutex> lock(m_lock);
        return failureCode();
    }

    // Sends one COM-PORT command and waits for the server's answer to it. Unconfirmed: the
    // command went out, and the abort ended the wait for its answer.
    enum class Answer { Got, Unconfirmed, Failed };
    Answer transact(uint8_t command, const uint8_t* value, size_t length, std::vector<uint8_t>* answer) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!usable()) {
                fail(failureCode());
                return Answer::Failed;
            }
            before = m_answer_seq[command];
        }
        if (!sendRaw(comPortCommand(command, value, length))) return Answer::Failed;
        std::unique_lock<std::mutex> lock(m_lock);
        const Waited got = waitOrAbort(m_cv, lock, kAnswerTimeoutMs, m_abort,
                                       [&] { return m_answer_seq[command] != before || m_closed || m_shutdown; });
        if (m_answer_seq[command] != before) {
            *answer = m_answer[command];
            return Answer::Got;
        }
        if (got == Waited::Aborted) return Answer::Unconfirmed;
        fail(got == Waited::TimedOut ? serialError::kSemTimeout : failureCode());
        return Answer::Failed;
    }

    void receiveLoop() {
        std::array<uint8_t, 4096> buffer{};
        for (;;) {
            const int n = recvSocket(m_socket, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            m_parser.feed(buffer.data(), static_cast<size_t>(n), *this);
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_shutdown) break;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        m_cv.notify_all();
    }

    void onData(const uint8_t* data, size_t length) override {
        std::unique_lock<std::mutex> lock(m_lock);
        while (length > 0) {
            // A full buffer holds the stream back (TCP flow control does the rest).
            m_cv.wait(lock, [this] { return m_received.size() < kReceiveCapacity || m_shutdown; });
            if (m_shutdown) return;
            const size_t room = kReceiveCapacity - m_received.size();
            const size_t n = std::min(room, length);
            m_received.insert(m_received.end(), data, data + n);
            data += n;
            length -= n;
            m_pending |= commEvent::kRxChar & m_mask;
            m_cv.notify_all();
        }
    }

    void onNegotiation(uint8_t verb, uint8_t option) override {
        if (option == kOptionComPort) {
            std::lock_guard<std::mutex> lock(m_lock);
            if (verb == kDo) m_com_port = ComPort::Accepted;
            if (verb == kDont) m_com_port = ComPort::Refused;
            m_cv.notify_all();
            return;
        }
        if (option == kOptionBinary || option == kOptionSuppressGoAhead) return;  // asked for by us
        // Refuse everything else; refusals are never answered, so this cannot loop.
        if (verb == kDo) sendRaw(negotiation(kWont, option));
        if (verb == kWill) sendRaw(negotiation(kDont, option));
    }

    void onSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) override {
        if (option != kOptionComPort || length == 0) return;
        const uint8_t code = payload[0];
        std::lock_guard<std::mutex> lock(m_lock);
        if (code == kServerOffset + kNotifyModemState) {
            if (length < 2) return;
            const uint8_t state = payload[1];
            const uint8_t changed = static_cast<uint8_t>((state ^ m_modem) & 0xF0u);
            uint32_t events = 0;
            if ((changed & kModemCts) || (state & kModemDeltaCts)) events |= commEvent::kCts;
            if ((changed & kModemDsr) || (state & kModemDeltaDsr)) events |= commEvent::kDsr;
            if ((changed & kModemCd) || (state & kModemDeltaCd)) events |= commEvent::kRlsd;
            if ((changed & kModemRi) || (state & kModemRiTrailingEdge)) events |= commEvent::kRing;
            m_modem = state;
            ++m_modem_seq;
            m_pending |= events & m_mask;
        } else if (code == kServerOffset + kNotifyLineState) {
            // Overrun, parity and framing errors.
            if (length >= 2 && (payload[1] & 0x0E)) m_pending |= commEvent::kErr & m_mask;
        } else if (code > kServerOffset && code <= kServerOffset + kPurgeData) {
            const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
            m_answer[command].assign(payload + 1, payload + length);
            ++m_answer_seq[command];
        }
        m_cv.notify_all();
    }

    const SocketHandle m_socket;
    const std::string m_endpoint;
    const SerialAbortFlag* const m_abort;  // the owner's; outlives the device
    std::thread m_receiver;
    TelnetParser m_parser;  // receive thread only
    std::mutex m_send_lock;
    std::string m_owed;  // under m_send_lock: what a cut-short send still has to finish

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<uint8_t> m_received;
    bool m_closed = false;
    bool m_shutdown = false;
    ComPort m_com_port = ComPort::Asked;
    uint8_t m_modem = 0;
    uint64_t m_modem_seq = 0;  // notifications of the modem lines so far
    std::chrono::steady_clock::time_point m_last_modem_poll{};
    uint32_t m_mask = 0;
    uint32_t m_pending = 0;
    uint64_t m_mask_generation = 0;
    std::array<std::vector<uint8_t>, kPurgeData + 1> m_answer{};
    std::array<uint64_t, kPurgeData + 1> m_answer_seq{};
    SerialDcb m_dcb{};
    SerialTimeouts m_timeouts{};
};

}  // namespace

bool isRfc2217Path(std::wstring_view path) {
    if (path.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        wchar_t c = path[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

std::unique_ptr<SerialDevice> openRfc2217SerialDevice(std::wstring_view path, uint32_t* error,
                                                      const SerialAbortFlag* abort) {
    auto failWith = [error](uint32_t code) -> std::unique_ptr<SerialDevice> {
        setLastSerialError(code);
        if (error) *error = code;
        return nullptr;
    };
    if (isRfc2217Path(path)) path.remove_prefix(kScheme.size());
    Endpoint endpoint;
    if (!parseEndpoint(path, &endpoint)) return failWith(serialError::kInvalidName);
    const std::string name = endpoint.host + ":" + endpoint.port;
    if (socketStartup() != 0) return failWith(serialError::kGenFailure);
    std::vector<SocketAddress> addresses;
    if (resolveAddress(endpoint.host.c_str(), endpoint.port.c_str(), AddressFamily::Unspecified, SocketType::Stream,
                       &addresses) != 0 ||
        addresses.empty()) {
        socketCleanup();
        report(name, "host not found");
        return failWith(serialError::kFileNotFound);
    }
    SocketHandle socket = kInvalidSocket;
    uint32_t connected = serialError::kFileNotFound;
    for (const SocketAddress& address : addresses) {
        if (address.length == 0) continue;
        socket = createSocket(address.family(), SocketType::Stream);
        if (socket == kInvalidSocket) continue;
        connected = connectWithin(socket, address, kRfc2217ConnectLimitMs, abort);
        if (connected == 0) break;
        closeSocket(socket);
        socket = kInvalidSocket;
        if (connected == serialError::kOperationAborted) break;
    }
    if (socket == kInvalidSocket) {
        socketCleanup();
        if (connected == serialError::kOperationAborted) return failWith(connected);
        report(name, "cannot connect");
        return failWith(serialError::kFileNotFound);
    }
    setNoDelay(socket, true);
    auto device = std::make_unique<Rfc2217SerialDevice>(socket, name, abort);  // owns the socket and startup
    const uint32_t code = device->negotiate();
    if (code != 0) return failWith(code);
    return device;
}

}  // namespace platform
