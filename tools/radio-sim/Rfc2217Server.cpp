/*
 * Offers the simulated module on a loopback TCP port, as telnet with the COM-PORT option, to one
 * client at a time. An accept thread starts a client thread for each connection it takes; that
 * thread attaches a session to the module, then loops over polling the carrier, waiting, reading
 * and feeding the telnet parser. The parser calls the session, which turns bytes and commands into
 * module calls and sends the replies. Module output can come from another thread, so sends share a
 * lock.
 */
#include "Rfc2217Server.h"

#include <array>
#include <mutex>
#include <vector>

#include "platform/common/Rfc2217Telnet.h"

namespace radiosim {

using namespace platform::rfc2217;

namespace {

// One send may take only part of the bytes, so it goes on from where the last one stopped. A
// result of 0 counts as failure, or the loop might never end.
bool sendAll(platform::SocketHandle socket, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = platform::sendSocket(socket, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One client's port state and replies. Apart from the socket writes and m_failed, which
// m_send_lock guards, the state belongs to the client thread. The module calls SendData with its
// own lock held, so the order is module lock, then send lock: never call the module while holding
// m_send_lock.
class Session final : public TelnetSink {
public:
    Session(platform::SocketHandle socket, RadioModuleSim& module) : m_socket(socket), m_module(module) {}

    void onData(const uint8_t* data, size_t length) override { m_module.OnHostBytes(data, length); }

    void onNegotiation(uint8_t verb, uint8_t option) override {
        const bool supported = option == kOptionComPort || option == kOptionBinary || option == kOptionSuppressGoAhead;
        if (verb == kWill) {
            Send(negotiation(supported ? kDo : kDont, option));
            // After the DO, so that the client sees the option accepted before the first modem
            // state.
            if (option == kOptionComPort) StartComPort();
        }
        if (verb == kDo) {
            if (option == kOptionComPort) return;  // the server side of COM-PORT needs no WILL
            Send(negotiation(supported ? kWill : kWont, option));
        }
    }

    void onSubnegotiation(uint8_t option, const uint8_t* p, size_t length) override {
        // The length test also protects p[0] and keeps length - 1 from wrapping round.
        if (option != kOptionComPort || length == 0) return;
        StartComPort();  // a client that skipped the negotiation still gets its notifications
        const uint8_t command = p[0];
        const uint8_t* value = p + 1;
        const size_t valueLength = length - 1;
        const uint8_t reply = static_cast<uint8_t>(command + kServerOffset);
        switch (command) {
            case kSignature:
                // An empty signature asks for ours; a client's own is only noted.
                if (valueLength == 0) {
                    const std::string text = "radio-sim";
                    Send(comPortCommand(reply, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
                }
                return;
            case kSetBaudRate: {
                if (valueLength != 4) return;
                // Most significant byte first: 00 00 25 80 is 9600. Each byte is widened before
                // the shift so that none reaches a sign bit.
                const uint32_t rate = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                                      (uint32_t{value[2]} << 8) | uint32_t{value[3]};
                // Zero asks for the current rate, so it changes nothing and falls through to the
                // answer.
                if (rate != 0 && !Refused(rate)) {
                    m_rate = rate;
                    m_module.OnHostRate(rate);
                }
                Send(comPortBaudRate(reply, m_rate));  // the rate now in use: a refusal keeps the old one
                return;
            }
            case kSetDataSize:
            case kSetParity:
            case kSetStopSize: {
                if (valueLength != 1) return;
                const uint8_t v = value[0];
                // A reference to the one value concerned, so the check, the store and the answer
                // serve all three commands.
                uint8_t& field = command == kSetDataSize ? m_data_size : command == kSetParity ? m_parity : m_stop_size;
                const bool valid = command == kSetDataSize ? (v >= 5 && v <= 8)
                                   : command == kSetParity ? (v >= 1 && v <= 5)
                                                           : (v >= 1 && v <= 3);
                if (valid) {
                    field = v;
                    // Goes over as a set, because the module judges the format as a whole.
                    m_module.OnLineFormat(m_data_size, m_parity, m_stop_size);
                }
                Send(comPortCommand(reply, field));  // 0 (or anything unknown) asks for the current value
                return;
            }
            case kSetLineStateMask:
                if (valueLength != 1) return;
                m_line_mask = value[0];
                Send(comPortCommand(reply, value[0]));
                return;
            case kPurgeData:
                if (valueLength != 1) return;
                // The session keeps no queue of its own, so a purge is just acknowledged.
                Send(comPortCommand(reply, value[0]));
                return;
            case kSetModemStateMask:
                if (valueLength != 1) return;
                m_modem_mask = value[0];
                Send(comPortCommand(reply, value[0]));
                // The next PollCarrier in Serve does the sending, through the new mask and without
                // change bits.
                m_reported_modem = -1;  // report the current state right away
                return;
            case kNotifyModemState:
                // A poll: the state as it is, whatever the mask.
                Send(comPortCommand(reply, static_cast<uint8_t>(ModemState())));
                return;
            case kNotifyLineState:
                Send(comPortCommand(reply, kLineTransmitterEmpty));
                return;
            case kSetControl: {
                if (valueLength != 1) return;
                const uint8_t v = value[0];
                // The requests for a current value return from here without changing anything.
                switch (v) {
                    case kControlRequestFlow:
                        Send(comPortCommand(reply, m_flow));
                        return;
                    case kControlRequestBreak:
                        Send(comPortCommand(reply, m_break ? kControlBreakOn : kControlBreakOff));
                        return;
                    case kControlRequestDtr:
                        Send(comPortCommand(reply, m_dtr ? kControlDtrOn : kControlDtrOff));
                        return;
                    case kControlRequestRts:
                        Send(comPortCommand(reply, m_rts ? kControlRtsOn : kControlRtsOff));
                        return;
                    case kControlRequestFlowIn:
                        Send(comPortCommand(reply, kControlNoFlowIn));
                        return;
                    default:
                        break;
                }
                // Flow control and RTS are just remembered for later requests; DTR and break go on
                // to the module below.
                if (v == kControlNoFlow || v == kControlXonXoff || v == kControlHardware) m_flow = v;
                if (v == kControlRtsOn || v == kControlRtsOff) m_rts = v == kControlRtsOn;
                if (v == kControlBreakOn || v == kControlBreakOff) m_break = v == kControlBreakOn;
                if (v == kControlDtrOn || v == kControlDtrOff) m_dtr = v == kControlDtrOn;
                // Answer first: the module's prompt follows the acknowledged DTR edge.
                Send(comPortCommand(reply, v));
                if (v == kControlDtrOn) m_module.OnDtr(true);
                if (v == kControlDtrOff) m_module.OnDtr(false);
                if (v == kControlBreakOn) m_module.OnBreak(true);
                if (v == kControlBreakOff) m_module.OnBreak(false);
                return;
            }
            default:
                return;
        }
    }

    // The far side's answers come from its own thread: whole sends only.
    void Send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_send_lock);
        // A failure sticks: part of a command may already be out, and more bytes would be read as
        // its continuation. Serve sees it through Failed and ends the connection.
        if (!m_failed && !sendAll(m_socket, bytes)) m_failed = true;
    }

    void SendData(const uint8_t* data, size_t length) {
        std::string out;
        // Telnet reserves the byte 0xFF for its commands, so as data it has to travel doubled.
        appendEscaped(out, data, length);
        Send(out);
    }

    // Sends NOTIFY-MODEMSTATE when the far radio came or went.
    void PollCarrier() {
        // Nothing goes out before the client has used the option; a plain telnet client has no use
        // for the notification.
        if (!m_com_port_started) return;
        const int state = ModemState();
        if (state == m_reported_modem) return;
        uint8_t notify = static_cast<uint8_t>(state);
        // The first report has no earlier state to compare with, so it carries no change bits.
        if (m_reported_modem >= 0) {
            if ((state ^ m_reported_modem) & kModemCd) notify |= kModemDeltaCd;
            // RI is flagged only when it goes off, whereas CD is flagged both ways.
            if (((m_reported_modem & kModemRi) != 0) && !(state & kModemRi)) notify |= kModemRiTrailingEdge;
        }
        // Stored without the change bits, so a change is flagged once, and stored even when the
        // mask is 0, so it is not reported late.
        m_reported_modem = state;
        if (m_modem_mask != 0) Send(comPortCommand(kServerOffset + kNotifyModemState, notify & m_modem_mask));
    }

    bool Failed() const {
        std::lock_guard<std::mutex> lock(m_send_lock);
        return m_failed;
    }

private:
    bool Refused(uint32_t rate) const { return m_module.HostRateRefused(rate); }

    // CTS and DSR are always on. The carrier shows as CD, or as RI when the module is set to use
    // the ring line.
    int ModemState() const {
        const bool carrier = m_module.CarrierAt((RadioModuleSim::NowMicroseconds() - m_attached) / 1000);
        return kModemCts | kModemDsr | (carrier ? (m_on_ring ? kModemRi : kModemCd) : 0);
    }

    void StartComPort() {
        // Reached from the negotiation and from each subnegotiation; the first one counts.
        if (m_com_port_started) return;
        m_com_port_started = true;
        PollCarrier();  // the modem state goes out as soon as the option is on
    }

    // SET-CONTROL requests for current values, and the line state we always report.
    static constexpr uint8_t kControlRequestFlow = 0;
    static constexpr uint8_t kControlRequestBreak = 4;
    static constexpr uint8_t kControlRequestDtr = 7;
    static constexpr uint8_t kControlRequestRts = 10;
    static constexpr uint8_t kControlRequestFlowIn = 13;
    static constexpr uint8_t kControlNoFlowIn = 14;
    static constexpr uint8_t kLineTransmitterEmpty = 0x60;

    platform::SocketHandle m_socket;
    RadioModuleSim& m_module;
    // The session's own start time, taken shortly before the module notes its attach.
    const uint64_t m_attached = RadioModuleSim::NowMicroseconds();
    // Read once and kept for the whole session. m_module must stay declared above it, since
    // members are initialised in that order.
    const bool m_on_ring = m_module.CarrierOnRing();
    // What a query is told before the client sets a rate. The module does not hear of it, so even
    // a client that wants 9600 has to set it.
    uint32_t m_rate = 9600;
    uint8_t m_data_size = 8, m_parity = 1, m_stop_size = 1;
    uint8_t m_flow = kControlNoFlow;
    bool m_dtr = false, m_rts = false, m_break = false;
    uint8_t m_modem_mask = 255;
    uint8_t m_line_mask = 0;
    bool m_com_port_started = false;
    // -1 means nothing reported yet, a value no real state has.
    int m_reported_modem = -1;
    mutable std::mutex m_send_lock;
    bool m_failed = false;
};

}  // namespace

Rfc2217Server::Rfc2217Server(RadioModuleSim& module) : m_module(module) {}

// Joins the threads, which use both this object and the module, so the module has to outlive the
// server.
Rfc2217Server::~Rfc2217Server() {
    Stop();
}

// Returns false when already running or when a step fails. A failure after the socket startup
// undoes it and closes the listener, so Start can be tried again.
bool Rfc2217Server::Start(uint16_t port, bool ipv6) {
    if (m_started) return false;
    if (platform::socketStartup() != 0) return false;
    m_ipv6 = ipv6;
    m_listen = platform::createSocket(ipv6 ? platform::AddressFamily::IPv6 : platform::AddressFamily::IPv4,
                                      platform::SocketType::Stream);
    if (m_listen == platform::kInvalidSocket) {
        platform::socketCleanup();
        return false;
    }
    platform::setReuseAddress(m_listen, true);
    const platform::SocketAddress address =
        ipv6 ? platform::SocketAddress::ipv6Loopback(port) : platform::SocketAddress::ipv4(0x7F000001u, port);
    if (platform::bindSocket(m_listen, address) != 0 || platform::listenSocket(m_listen, 4) != 0) {
        platform::closeSocket(m_listen);
        m_listen = platform::kInvalidSocket;
        platform::socketCleanup();
        return false;
    }
    // Read back from the socket, so port 0 lets the system choose and Url still shows the real
    // one.
    m_port = platform::localPort(m_listen);
    // Cleared before the thread starts; left over from an earlier Stop it would end AcceptLoop at
    // once.
    m_stopping = false;
    m_started = true;
    m_accept_thread = std::thread([this] { AcceptLoop(); });
    return true;
}

std::string Rfc2217Server::Url() const {
    return std::string("rfc2217://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
}

// The order matters. The flag comes first, so that threads woken by the shutdowns see it. The
// accept thread is joined before the client thread because it is the one that assigns
// m_client_thread. The listener is closed last, when no thread uses it any more. A second call
// does nothing.
void Rfc2217Server::Stop() {
    if (!m_started) return;
    m_stopping = true;
    platform::shutdownSocket(m_listen, platform::ShutdownHow::Both);
    {
        std::lock_guard<std::mutex> lock(m_client_lock);
        if (m_client != platform::kInvalidSocket) platform::shutdownSocket(m_client, platform::ShutdownHow::Both);
    }
    if (m_accept_thread.joinable()) m_accept_thread.join();
    if (m_client_thread.joinable()) m_client_thread.join();
    platform::closeSocket(m_listen);
    m_listen = platform::kInvalidSocket;
    platform::socketCleanup();
    m_started = false;
}

void Rfc2217Server::AcceptLoop() {
    while (!m_stopping) {
        platform::SocketHandle client = platform::acceptSocket(m_listen, nullptr);
        if (client == platform::kInvalidSocket) {
            if (m_stopping) break;
            // Keeps an accept that fails again and again from using a whole core.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_stopping) {
            // No session owns this connection yet, so it is closed here.
            platform::closeSocket(client);
            break;
        }
        // A client that just closed may still be winding down; give it a moment.
        for (int i = 0; i < 100 && m_client_active && !m_stopping; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (m_client_active) {
            // One client per port: the port is taken.
            m_turned_away.fetch_add(1);
            platform::closeSocket(client);
            continue;
        }
        // Assigning to a thread that is still joinable would terminate the program. The old one
        // has cleared m_client_active as its last step, so the wait is short.
        if (m_client_thread.joinable()) m_client_thread.join();
        // Set before the thread starts, so the next connection cannot find the port free in
        // between.
        m_client_active = true;
        {
            std::lock_guard<std::mutex> lock(m_client_lock);
            m_client = client;
        }
        m_client_thread = std::thread([this, client] { Serve(client); });
    }
}

void Rfc2217Server::Serve(platform::SocketHandle client) {
    m_served.fetch_add(1);
    // Echoes and prompts are a few bytes each and should not wait to be gathered into larger
    // packets.
    platform::setNoDelay(client, true);
    Session session(client, m_module);
    // Refers to the session on this stack, so Detach has to run before this method returns.
    m_module.Attach([&session](const uint8_t* data, size_t length) { session.SendData(data, length); });
    TelnetParser parser;
    std::array<uint8_t, 4096> buffer{};
    while (!m_stopping && !session.Failed()) {
        session.PollCarrier();
        // The short wait brings the loop back to PollCarrier and the stop flag even on a quiet
        // line.
        const int ready = platform::waitReadable(client, 5);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = platform::recvSocket(client, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        parser.feed(buffer.data(), static_cast<size_t>(n), session);
    }
    m_module.Detach();
    {
        // Forgotten before it is closed; otherwise Stop could shut down a handle the system has
        // already given to another socket.
        std::lock_guard<std::mutex> lock(m_client_lock);
        m_client = platform::kInvalidSocket;
    }
    platform::closeSocket(client);
    // Comes last: from here on the accept loop may join this thread and start the next client.
    m_client_active = false;
}

}  // namespace radiosim
