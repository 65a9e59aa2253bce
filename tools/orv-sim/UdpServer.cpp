/*
 * Serves simulated devices over UDP on one background thread, which waits for datagrams, sends
 * delayed replies that have come due and fires periodic events. A datagram first finds or creates
 * the client of its sender, then gets either a registration ack or a response built from the
 * request itself. Control commands run on the caller's thread, so the client list, the delayed
 * replies and the counters are shared under m_lock; packets are built under the lock and sent
 * after it is released. Settings are read as a fresh Snapshot of the simulator, so changes there
 * take effect without a restart.
 */
#include "UdpServer.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace orvsim {
namespace {

constexpr uint32_t kHeader = OrvProtocol::OrvHeader::kSize;
constexpr uint32_t kFiHeader = 8;
constexpr uint32_t kPollMs = 10;

// Builds one complete datagram. The payload goes in first, behind a gap of kHeader bytes, because
// the checksum is computed over a stream that must already hold it. The header is then written
// into the gap, and its size field counts header plus payload.
std::vector<uint8_t> Packet(uint8_t version, uint32_t type, uint16_t to, uint16_t from, uint16_t counter,
                            const uint8_t* payload, size_t length, bool checksum) {
    TopStream p(static_cast<uint32_t>(kHeader + length));
    p.SetPos(kHeader);
    if (length != 0) p.Write(payload, static_cast<uint32_t>(length));
    OrvProtocol::OrvHeader h;
    h.version = version;
    h.type = type;
    h.to = to;
    h.from = from;
    h.size = static_cast<uint16_t>(kHeader + length);
    h.counter = counter;
    if (checksum) {
        OrvProtocol::WriteHeaderWithChecksum(h, p);
    } else {
        // Moves back to the start for the header only; the copy below takes GetUsedSize, not the
        // position, so the payload behind the header is still included.
        p.SetPos(0);
        h.WriteBinaryStream(p);
    }
    return std::vector<uint8_t>(p.GetBuffer(), p.GetBuffer() + p.GetUsedSize());
}

// Accepts a whole word as a 32-bit number. Base 0 lets the prefix choose the radix: "16" and
// "0x10" both give 16, "010" gives 8. *value is written only on success, so a caller's default
// survives a failure.
bool ParseNumber(const std::string& word, uint32_t* value) {
    if (word.empty()) return false;
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 0);
        // stoul stops at the first character it cannot use, so "12x" parses as 12 with used = 2
        // and is refused here because the word has 3 characters.
        if (used != word.size() || v > 0xFFFFFFFFul) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Turns pairs of hex digits into bytes, so "AABB" appends 0xAA and 0xBB. An odd length such as
// "ABC" is refused before anything is appended, but a bad pair further on leaves the earlier bytes
// in the vector.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint32_t v = 0;
        if (!ParseNumber("0x" + text.substr(i, 2), &v)) return false;
        bytes->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

UdpServer::UdpServer(Simulator& sim, const UdpConfig& config) : m_sim(sim), m_config(config) {
    // Address 0 marks a client that has not registered, so it can never be the base that
    // TakeAddress starts from and wraps back to.
    if (m_config.addressBase == 0) m_config.addressBase = 1;
    m_next_address = m_config.addressBase;
    platform::socketStartup();
}

UdpServer::~UdpServer() {
    Stop();
    platform::socketCleanup();
}

bool UdpServer::Start() {
    std::vector<platform::SocketAddress> addresses;
    const std::string port = std::to_string(m_config.port);
    if (platform::resolveAddress(m_config.host.c_str(), port.c_str(), platform::AddressFamily::IPv4,
                                 platform::SocketType::Datagram, &addresses) != 0 ||
        addresses.empty() || addresses[0].length == 0) {
        m_sim.Log("udp: cannot resolve " + m_config.host);
        return false;
    }
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
    // From here on each failure must leave m_socket invalid and no thread started, so that a later
    // Stop finds nothing to undo.
    if (s == platform::kInvalidSocket) return false;
    if (platform::bindSocket(s, addresses[0]) != 0) {
        m_sim.Log("udp: cannot bind " + addresses[0].toString() + ": " +
                  platform::socketErrorText(platform::lastSocketError()));
        platform::closeSocket(s);
        return false;
    }
    m_socket = s;
    // Asks the socket for its port instead of copying the configured one, since with port 0 the
    // system picks it during the bind.
    m_port = platform::localPort(s);
    m_sim.Log("udp: listening on " + m_config.host + ":" + std::to_string(m_port));
    // Started last, because Run uses m_socket straight away.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void UdpServer::Stop() {
    // The exchange lets only the first call do the work, so the destructor may follow an explicit
    // Stop. The flag is not reset, which makes stopping final.
    if (m_stopping.exchange(true)) return;
    // Joined before the socket is closed, as Run may still be waiting on it. Run sees the flag
    // after at most one poll of kPollMs plus the work of that pass.
    if (m_thread.joinable()) m_thread.join();
    if (m_socket != platform::kInvalidSocket) {
        platform::closeSocket(m_socket);
        m_socket = platform::kInvalidSocket;
    }
}

// Body of the receive thread. Each pass handles at most one datagram, then the delayed replies,
// then at most one periodic event; the short poll keeps the last two going when nothing arrives.
void UdpServer::Run() {
    std::vector<uint8_t> buffer(65536);
    while (!m_stopping.load()) {
        if (platform::waitReadable(m_socket, kPollMs) == 1) {
            platform::SocketAddress from;
            const int n = platform::recvFromSocket(m_socket, buffer.data(), static_cast<int>(buffer.size()), &from);
            if (n > 0) {
                // An exception leaving a thread function would end the process, so a packet that
                // fails to parse is dropped here and the loop goes on.
                try {
                    OnDatagram(from, buffer.data(), static_cast<uint32_t>(n));
                } catch (const std::exception&) {
                    // A malformed packet: nothing to answer.
                }
            }
        }
        RunDue();
        const Config c = m_sim.Snapshot();
        const uint32_t now = platform::tickCount();
        if (c.eventIntervalMs == 0) {
            // 0 means that no event is scheduled. Turning the rate off therefore forgets the old
            // deadline, and turning it on again waits one full interval first.
            m_next_event = 0;
        } else if (m_next_event == 0) {
            m_next_event = now + c.eventIntervalMs;
        } else if (static_cast<int32_t>(now - m_next_event) >= 0) {
            // Counted from now and not from the old deadline, so a late pass sends one event
            // instead of a run of missed ones.
            m_next_event = now + c.eventIntervalMs;
            SendEvents(c.eventInterface, c.eventMessage, {}, c.eventFrom);
        }
    }
}

// Finds the sender by endpoint or adds it with a new id. The reference points into m_clients and
// is valid only until that vector changes, so keep m_lock for as long as it is used.
UdpServer::Client& UdpServer::ClientFor(const platform::SocketAddress& from) {
    for (Client& c : m_clients)
        if (c.endpoint.sameEndpoint(from)) return c;
    Client c;
    c.id = m_next_id++;
    c.endpoint = from;
    m_clients.push_back(c);
    m_sim.Log("[udp " + std::to_string(c.id) + "] first datagram from " + from.toString());
    return m_clients.back();
}

// Picks an address no current client holds; call it under m_lock. A requested address is granted
// only if keepRequested is on and it is free, otherwise the search runs upwards from
// m_next_address.
uint16_t UdpServer::TakeAddress(uint16_t requested) {
    auto inUse = [this](uint16_t a) {
        return std::any_of(m_clients.begin(), m_clients.end(), [a](const Client& c) { return c.address == a; });
    };
    if (m_config.keepRequested && requested != 0 && !inUse(requested)) return requested;
    for (;;) {
        const uint16_t a = m_next_address;
        m_next_address = static_cast<uint16_t>(m_next_address + 1);
        // After 65535 the 16-bit sum wraps to 0, and the search starts again at the base.
        if (m_next_address == 0) m_next_address = m_config.addressBase;
        if (a != 0 && !inUse(a)) return a;
    }
}

uint16_t UdpServer::NextCounter(Client& client, uint16_t from) {
    // A device address seen for the first time gets a zero entry from the map, so its first packet
    // is numbered 1. Each client has its own sequence per device.
    uint16_t& c = client.counters[from];
    c = static_cast<uint16_t>(c + 1);
    // 0 on the wire means unnumbered, so 65535 is followed by 1.
    if (c == 0) c = 1;
    return c;
}

void UdpServer::SendTo(const platform::SocketAddress& to, const std::vector<uint8_t>& bytes) {
    platform::sendToSocket(m_socket, bytes.data(), static_cast<int>(bytes.size()), to);
}

void UdpServer::OnDatagram(const platform::SocketAddress& from, const uint8_t* bytes, uint32_t length) {
    if (length < kHeader) return;
    TopStream stream(length);
    stream.Write(bytes, length);
    stream.SetPos(0);
    OrvProtocol::OrvHeader h;
    h.ParseBinaryStream(stream);
    const Config c = m_sim.Snapshot();
    std::vector<uint8_t> reply;
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The sender is recorded before its packet is judged, so it counts as a client in "udp
        // status" even if nothing is answered. Until it registers its address stays 0 and
        // SendEvents passes it over.
        Client& client = ClientFor(from);
        if (h.IsRouterMessage()) {
            if (length < kHeader + 3 || bytes[kHeader] != 1 || !c.ack) return;  // only AddToRouterTable is answered
            const uint16_t requested = static_cast<uint16_t>(bytes[kHeader + 1] | (bytes[kHeader + 2] << 8));
            // A repeated registration keeps the address given the first time and is simply
            // acknowledged again, whatever it now asks for.
            if (client.address == 0) {
                client.address = TakeAddress(requested);
                m_sim.Log("[udp " + std::to_string(client.id) + "] registered as address " +
                          std::to_string(client.address) +
                          (requested != 0 ? " (asked for " + std::to_string(requested) + ")" : ""));
            }
            // The address goes out low byte first: 1016 is 0x03F8 and becomes 0xF8, 0x03.
            const uint8_t ack[4] = {2, static_cast<uint8_t>(client.address & 0xFF),
                                    static_cast<uint8_t>(client.address >> 8), 0};
            reply = Packet(static_cast<uint8_t>(c.orvVersion & 0x0F), 1, client.address, 0, 0, ack, sizeof ack, false);
        } else {
            if (length < kHeader + kFiHeader) return;
            const uint8_t* fi = bytes + kHeader;
            if (fi[1] != 1 || !c.answer) return;  // only requests are answered
            // The echo ends at the smaller of the received length and the size in the header.
            // Bytes after the packet are thus left out, and a size larger than the datagram cannot
            // lead the copy past its end.
            const uint32_t end = std::min<uint32_t>(length, h.size);
            const size_t body = c.echo && end > kHeader + kFiHeader ? end - kHeader - kFiHeader : 0;
            std::vector<uint8_t> fiReply(kFiHeader + body);
            // Copying the first six bytes hands back the caller's own interface, message and
            // handler, which let it match the response to its request.
            std::memcpy(fiReply.data(), fi, 6);  // interface, type, message, timeout, handler
            fiReply[1] = 2;                      // Response
            fiReply[6] = static_cast<uint8_t>(c.result);
            fiReply[7] = 0;
            if (body != 0) std::memcpy(fiReply.data() + kFiHeader, fi + kFiHeader, body);
            // Numbered only over a logical connection, which the client opens by numbering.
            if (h.counter != 0) client.connected.insert(h.to);
            // Keyed by the device the request went to, the same key SendEvents uses, so responses
            // and events of one device share one sequence.
            const uint16_t counter = h.counter != 0 ? NextCounter(client, h.to) : 0;
            reply = Packet(c.orvVersion, 0, h.from, h.to, counter, fiReply.data(), fiReply.size(), true);
            delay = c.delayMs;
        }
        // Only the request branch sets a delay, so registration acks go out at once.
        if (delay != 0) {
            m_due.push_back({platform::tickCount() + delay, from, std::move(reply)});
            return;
        }
    }
    SendTo(from, reply);
}

// Moves the due replies out under the lock and sends them after it. They go in the order they were
// queued, not sorted by tick.
void UdpServer::RunDue() {
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint32_t now = platform::tickCount();
        for (auto it = m_due.begin(); it != m_due.end();) {
            if (static_cast<int32_t>(now - it->tick) >= 0) {
                due.push_back(std::move(*it));
                it = m_due.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Due& d : due) SendTo(d.to, d.bytes);
}

// Sends one event to each registered client. It runs on the receive thread for the periodic rate
// and on the caller's thread for commands; m_lock keeps the counters of both in step.
void UdpServer::SendEvents(uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload, uint16_t from) {
    const Config c = m_sim.Snapshot();
    std::vector<std::pair<platform::SocketAddress, std::vector<uint8_t>>> out;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (Client& client : m_clients) {
            if (client.address == 0) continue;
            std::vector<uint8_t> body(kFiHeader + payload.size());
            body[0] = iface;
            body[1] = 3;  // D-Event
            body[2] = message;
            if (!payload.empty()) std::memcpy(body.data() + kFiHeader, payload.data(), payload.size());
            // A client that has sent this device no numbered packet gets the event with counter 0.
            const uint16_t counter = client.connected.count(from) != 0 ? NextCounter(client, from) : 0;
            out.emplace_back(client.endpoint,
                             Packet(c.orvVersion, 0, client.address, from, counter, body.data(), body.size(), true));
        }
    }
    for (const auto& o : out) SendTo(o.first, o.second);
}

// Runs one control line. Words that are not given stay empty, and each verb reads an empty word as
// its default or as a usage error.
std::string UdpServer::Command(const std::string& line) {
    std::istringstream in(line);
    std::string udp, verb, a, b, c3, d;
    in >> udp >> verb >> a >> b >> c3 >> d;
    uint32_t n = 0;
    if (verb == "status") {
        std::lock_guard<std::mutex> g(m_lock);
        const size_t registered =
            std::count_if(m_clients.begin(), m_clients.end(), [](const Client& c) { return c.address != 0; });
        return "ok udp port=" + std::to_string(m_port) + " clients=" + std::to_string(m_clients.size()) +
               " registered=" + std::to_string(registered) + (m_config.keepRequested ? " keep" : "");
    }
    if (verb == "drop") {
        // An empty datagram ends the client's link; the client is forgotten.
        std::vector<platform::SocketAddress> ended;
        {
            std::lock_guard<std::mutex> g(m_lock);
            const bool all = a.empty() || a == "all";
            if (!all && !ParseNumber(a, &n)) return "error usage: udp drop [all|ID]";
            for (auto it = m_clients.begin(); it != m_clients.end();) {
                if (all || it->id == n) {
                    ended.push_back(it->endpoint);
                    m_sim.Log("[udp " + std::to_string(it->id) + "] dropped");
                    it = m_clients.erase(it);
                } else {
                    ++it;
                }
            }
            if (!all && ended.empty()) return "error no udp client " + a;
        }
        // The endpoints were copied out, so the clients can already be gone. A dropped client that
        // sends again is a new one, with a new id and no address until it registers.
        for (const auto& e : ended) SendTo(e, {});
        return "ok";
    }
    if (verb == "event") {
        const Config c = m_sim.Snapshot();
        uint32_t iface = c.eventInterface, message = c.eventMessage, from = c.eventFrom;
        std::vector<uint8_t> payload;
        // "-" stands for an empty payload, so that FROM can be given without one, as in "udp event
        // 1 1 - 5".
        if ((!a.empty() && !ParseNumber(a, &iface)) || (!b.empty() && !ParseNumber(b, &message)) ||
            (!c3.empty() && c3 != "-" && !ParseHex(c3, &payload)) ||
            (!d.empty() && (!ParseNumber(d, &from) || from > 65535)))
            return "error usage: udp event [IFACE [MSG [HEX|- [FROM]]]]";
        SendEvents(static_cast<uint8_t>(iface), static_cast<uint8_t>(message), payload, static_cast<uint16_t>(from));
        return "ok";
    }
    if (verb == "burst") {
        // As many D-Events back to back, from the configured device, without payload.
        if (!ParseNumber(a, &n)) return "error usage: udp burst N";
        const Config c = m_sim.Snapshot();
        for (uint32_t i = 0; i < n; ++i) SendEvents(c.eventInterface, c.eventMessage, {}, c.eventFrom);
        return "ok " + std::to_string(n);
    }
    if (verb == "keep") {
        if (a != "on" && a != "off") return "error usage: udp keep on|off";
        // TakeAddress reads this setting on the receive thread under the same lock.
        std::lock_guard<std::mutex> g(m_lock);
        m_config.keepRequested = a == "on";
        return "ok";
    }
    return "error unknown udp command " + verb + " (status, drop, event, burst, keep)";
}

}  // namespace orvsim
