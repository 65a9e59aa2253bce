/*
 * Plays the instrument's end of the link on loopback TCP and UDP, so that a benchmark has a peer.
 * A TCP connection is greeted on accept; its frames then go through HandleFrame, which settles
 * control messages itself and passes packets to Answer, while UDP datagrams go straight to Answer.
 * TCP input is read either by one blocking thread per connection or by a few threads sharing a
 * readiness poller, with one more thread for pings. Connections stay in m_connections until Stop,
 * so indices and raw pointers to them hold while those threads run. Burst reaches a connection
 * only once its router registration has set its address.
 */
#include "Instrument.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Process.h"

namespace benchsupport {
namespace {

const char* const kName = "PC-HOST-bench-instrument";
// A served connection's read buffer: the quiet connections' frames are short.
constexpr uint32_t kServedInSize = 4096;

constexpr uint8_t kWhoAreYou = 1, kGoodbye = 2, kNegotiate = 3, kAgree = 4, kGreet = 6, kLinkOk = 0x3F;

// Lowest byte first: 10 27 00 00 (hex) gives 0x2710 = 10000. The casts come before the shifts so
// that a high p[3] is not shifted into the sign bit of an int.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

Instrument::Instrument(const InstrumentConfig& config) : m_config(config), m_next_address(config.addressBase) {
    platform::socketStartup();
    m_session = platform::processId();
}

// Stop joins the threads and closes the sockets first; socketCleanup pairs with the constructor's
// socketStartup and has to come after the last socket call.
Instrument::~Instrument() {
    Stop();
    platform::socketCleanup();
}

// On false, sockets already created stay in the members, and Stop or the destructor closes them.
bool Instrument::Start() {
    using namespace platform;
    m_listener = createSocket(AddressFamily::IPv4, SocketType::Stream);
    m_udp = createSocket(AddressFamily::IPv4, SocketType::Datagram);
    if (m_listener == kInvalidSocket || m_udp == kInvalidSocket) return false;
    if (bindSocket(m_listener, SocketAddress::ipv4(0x7F000001u, 0)) != 0 || listenSocket(m_listener, 256) != 0 ||
        bindSocket(m_udp, SocketAddress::ipv4(0x7F000001u, 0)) != 0)
        return false;
    // Room for a whole burst of datagrams and for many frames in flight.
    setReceiveBufferSize(m_udp, 4 << 20);
    // Both sockets were bound to port 0, so the system chose the ports and they can only be read
    // back after the bind.
    m_tcp_port = localPort(m_listener);
    m_udp_port = localPort(m_udp);
    // The poller must exist before the accept thread starts, because AcceptLoop arms each served
    // connection on it.
    if (m_config.servingThreads != 0) {
        m_poller = std::make_unique<ReadinessPoller>();
        if (!m_poller->Valid()) return false;
        for (uint32_t i = 0; i < m_config.servingThreads; ++i) m_servers.emplace_back([this] { ServeReady(); });
        m_pinger = std::thread([this] { PingQuiet(); });
    }
    m_accept = std::thread([this] { AcceptLoop(); });
    m_udp_thread = std::thread([this] { UdpLoop(); });
    return true;
}

// The order matters: the threads that add connections or hold pointers to them are joined before
// the connections are taken out and destroyed. The exchange lets only the first call do the work;
// a later one returns at once.
void Instrument::Stop() {
    if (m_stopping.exchange(true)) return;
    // Shutting down, rather than closing, is meant to get the threads out of accept and receive
    // while the handles stay reserved; they are closed at the end, when no thread can still use
    // them.
    if (m_listener != platform::kInvalidSocket) platform::shutdownSocket(m_listener, platform::ShutdownHow::Both);
    if (m_udp != platform::kInvalidSocket) platform::shutdownSocket(m_udp, platform::ShutdownHow::Both);
    if (m_accept.joinable()) m_accept.join();
    if (m_udp_thread.joinable()) m_udp_thread.join();
    if (m_poller) {
        // One wake for each serving thread, so that they need not sit out their 1000 ms wait.
        for (size_t i = 0; i < m_servers.size(); ++i) m_poller->Wake();
        for (auto& t : m_servers) t.join();
        m_servers.clear();
    }
    if (m_pinger.joinable()) m_pinger.join();
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> g(m_lock);
        connections.swap(m_connections);
    }
    // All links are shut down before the first join, so the blocking threads end side by side
    // instead of one after another.
    for (auto& c : connections) c->link.Shutdown();
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    if (m_listener != platform::kInvalidSocket) platform::closeSocket(m_listener);
    if (m_udp != platform::kInvalidSocket) platform::closeSocket(m_udp);
    m_listener = m_udp = platform::kInvalidSocket;
}

void Instrument::AcceptLoop() {
    while (!m_stopping.load()) {
        const platform::SocketHandle s = platform::acceptSocket(m_listener, nullptr);
        if (s == platform::kInvalidSocket) {
            if (m_stopping.load()) return;
            continue;
        }
        platform::setNoDelay(s, true);
        std::lock_guard<std::mutex> g(m_lock);
        // Checked again under the lock, as Stop may have begun while this socket was being
        // accepted.
        if (m_stopping.load()) {
            platform::closeSocket(s);
            return;
        }
        const uint16_t address = m_next_address;
        m_next_address = static_cast<uint16_t>(m_next_address + 1 == 0 ? m_config.addressBase : m_next_address + 1);
        const bool served = m_config.servingThreads != 0;
        m_connections.push_back(std::make_unique<Connection>(s, served ? kServedInSize : FrameSocket::kDefaultInSize));
        Connection& c = *m_connections.back();
        if (!served) {
            c.thread = std::thread([this, &c, address] { Serve(c, address); });
            continue;
        }
        // Served: the first answer now, the rest as input comes.
        c.address.store(0);
        // Set while m_lock is still held: PingQuiet collects connections under that lock, and with
        // an interval of 0 it would find a ping due at once.
        c.local.store(m_config.local);
        // Pushed together with the connection under one lock, so both vectors share an index, and
        // that index is the poller key.
        m_served_addresses.push_back(address);
        platform::setNonBlocking(s, true);
        // The greeting goes out before arming, because from then on a serving thread may take the
        // connection. On failure the link is shut down, but its entry stays so that later indices
        // do not shift.
        if (!Greet(c) || !m_poller->Arm(s, m_connections.size() - 1)) c.link.Shutdown();
    }
}

std::vector<uint8_t> Instrument::Answer(const uint8_t* p, uint32_t size, uint16_t address, std::mutex& counterLock,
                                        std::map<uint16_t, uint16_t>& counters, bool* registered) {
    *registered = false;
    if (size < kOrvHeader) return {};
    if ((p[1] & 1) != 0) {  // router message: only AddToRouterTable is answered
        if (size < kOrvHeader + 1 || p[kOrvHeader] != 1) return {};
        // The assigned address travels low byte first: 0x1234 gives the body 2, 0x34, 0x12, 0.
        const uint8_t ack[4] = {2, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), 0};
        std::vector<uint8_t> packet = MakePacket(1, address, 0, ack, sizeof ack);
        Put32(&packet[10], 0);  // router messages carry no checksum
        *registered = true;
        return packet;
    }
    // The packet's own length field rules, capped at what arrived: bytes after the packet are not
    // echoed, and a length that is too large cannot read past the input.
    const uint32_t n = std::min<uint32_t>(size, Get16(p + 6));
    if (n < kOrvHeader + kFiHeader || p[kOrvHeader + 1] != 1) return {};  // only requests are answered
    // The request's own bytes, turned round: addresses swapped, message type Response.
    std::vector<uint8_t> r(p, p + n);
    r[0] = 1;
    Put16(&r[2], Get16(p + 4));
    Put16(&r[4], Get16(p + 2));
    r[kOrvHeader + 1] = 2;
    uint16_t counter = 0;
    // A request whose counter is 0 gets 0 back. Otherwise the answer carries this side's own count
    // for that address, starting at 1, not the request's number.
    if (Get16(p + 8) != 0) {
        std::lock_guard<std::mutex> g(counterLock);
        uint16_t& c = counters[Get16(p + 2)];
        c = static_cast<uint16_t>(c + 1 == 0 ? 1 : c + 1);
        counter = c;
    }
    Put16(&r[8], counter);
    // Sealed last, when every header field has its final value.
    SealPacket(r.data(), n);
    return r;
}

bool Instrument::Greet(Connection& c) {
    return c.link.SendControl(kWhoAreYou, WhoAreYouBody(m_session, kName, "bench-instrument", 1, m_config.maxVersion));
}

void Instrument::Serve(Connection& c, uint16_t address) {
    FrameSocket& link = c.link;
    uint32_t local = m_config.local;
    // The receive wakes at half the ping interval, within 10 to 1000 ms, so an idle link is
    // checked in time: 30000 gives 1000, 500 gives 250, and 10 gives 10.
    platform::setReceiveTimeout(link.Handle(), std::max<uint32_t>(10, std::min<uint32_t>(1000, local / 2)));
    if (!Greet(c)) return;
    while (!m_stopping.load()) {
        // Like a device with a send buffer: the answers to every request read in one
        // receive go out together, before the next receive.
        if (!link.HasWholeFrame() && !link.Flush()) break;
        const uint8_t* header = nullptr;
        const uint8_t* p = nullptr;
        uint32_t size = 0;
        bool timedOut = false;
        if (!link.Next(&header, &p, &size, &timedOut)) {
            // A time-out only means silence, and a ping is due only if nothing was sent for the
            // whole interval. Any other failure ends the connection.
            if (!timedOut) break;
            if (platform::tickCount() - link.LastSendTick() >= local) link.SendControl(kLinkOk, {});
            continue;
        }
        const uint32_t before = local;
        if (!HandleFrame(c, address, header, p, size, local)) break;
        if (local != before)
            platform::setReceiveTimeout(link.Handle(), std::max<uint32_t>(10, std::min<uint32_t>(1000, local / 2)));
    }
    // Cleared first, so that a Burst starting now no longer picks this connection.
    c.address.store(0);
    link.Shutdown();
}

bool Instrument::HandleFrame(Connection& c, uint16_t address, const uint8_t* header, const uint8_t* p, uint32_t size,
                             uint32_t& local) {
    FrameSocket& link = c.link;
    if ((header[2] & 0x0F) == kKindOrv) {
        bool registered = false;
        const std::vector<uint8_t> answer = Answer(p, size, address, c.counter_lock, c.counters, &registered);
        if (registered) c.address.store(address);
        // Only held here; the caller's Flush sends it, together with the other answers to the same
        // input.
        if (!answer.empty()) link.Hold(kKindOrv, answer.data());
        return true;
    }
    if ((header[2] & 0x0F) != kKindControl) return true;
    const uint8_t code = p[0];
    if (code == kNegotiate && size >= kOrvHeader + 16) {
        const uint8_t* b = p + kOrvHeader;
        // The body is three time-outs, the length of an extra block, that block, then one version
        // byte. With an extra length of 4 the version sits 20 bytes into the body; if the frame
        // ends before it, version 0 is taken as offered.
        const uint32_t extra = Get32(b + 12);
        const uint32_t versionAt = kOrvHeader + 16 + extra;
        const uint8_t offered = versionAt < size ? p[versionAt] : 0;
        // The shorter interval wins, but the longer loss time: an offer of 10000/10000/500 against
        // 30000/30000/2000 becomes 10000/10000/2000. The new local value goes back to the caller,
        // which times its pings by it.
        local = std::min(Get32(b), m_config.local);
        const uint32_t remote = std::min(Get32(b + 4), m_config.remote);
        const uint32_t lost = std::max(Get32(b + 8), m_config.lost);
        link.SetVersion(std::min(offered, m_config.maxVersion));
        std::vector<uint8_t> agree = TimeoutsBody(local, remote, lost);
        const uint32_t token = platform::tickCount() ^ m_session;
        for (int i = 0; i < 4; ++i) agree.push_back(static_cast<uint8_t>(token >> (8 * i)));
        return link.SendControl(kAgree, agree);
    }
    // The client starts over: the version falls back to 0 until it negotiates again.
    if (code == kGreet) {
        link.SetVersion(0);
        return Greet(c);
    }
    if (code == kLinkOk) return link.SendControl(kLinkOk, {});
    // Only a goodbye ends the connection; unknown codes and a negotiation that is too short are
    // ignored.
    return code != kGoodbye;
}

void Instrument::ServeReady() {
    uint64_t keys[16];
    while (!m_stopping.load()) {
        const int n = m_poller->Wait(keys, 16, 1000);
        for (int i = 0; i < n; ++i) {
            Connection* c = nullptr;
            uint16_t address = 0;
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (keys[i] >= m_connections.size()) continue;
                c = m_connections[keys[i]].get();
                address = m_served_addresses[keys[i]];
            }
            // One-shot: no other thread serves this connection until it is armed again.
            FrameSocket& link = c->link;
            bool open = true;
            // Reads until the non-blocking socket has nothing more, so the answers to all of that
            // input leave in the one Flush below.
            for (;;) {
                const uint8_t* header = nullptr;
                const uint8_t* p = nullptr;
                uint32_t size = 0;
                bool timedOut = false;
                if (!link.Next(&header, &p, &size, &timedOut)) {
                    open = timedOut;  // would block: all read
                    break;
                }
                uint32_t local = c->local.load();
                if (!HandleFrame(*c, address, header, p, size, local)) {
                    open = false;
                    break;
                }
                // Published for PingQuiet, which reads the interval from another thread.
                c->local.store(local);
            }
            // Arming comes last: afterwards another thread may already be serving this connection,
            // so nothing here may touch it again.
            if (open && link.Flush() && m_poller->Arm(link.Handle(), keys[i])) continue;
            c->address.store(0);
            link.Shutdown();
        }
    }
}

// Looks every 250 ms, so a ping goes out up to about that much late: with an interval of 1000,
// roughly 1000 to 1250 ms after the last send.
void Instrument::PingQuiet() {
    while (!m_stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<Connection*> all;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Only pointers are copied under the lock, so a slow send does not hold up accepting
            // or serving. They stay valid because Stop joins this thread before it frees
            // connections.
            for (auto& c : m_connections) all.push_back(c.get());
        }
        const uint32_t now = platform::tickCount();
        for (Connection* c : all)
            if (now - c->link.LastSendTick() >= c->local.load()) c->link.SendControl(kLinkOk, {});
    }
}

void Instrument::UdpLoop() {
    std::vector<uint8_t> d(65536);
    std::map<std::string, uint16_t> addresses;  // per client endpoint
    std::mutex counterLock;
    std::map<uint16_t, uint16_t> counters;
    // Starts 1000 above the TCP range, at 1016 for a base of 16, so the first 1000 TCP connections
    // share no address with a UDP client.
    uint16_t next = static_cast<uint16_t>(m_config.addressBase + 1000);
    while (!m_stopping.load()) {
        platform::SocketAddress from;
        const int r = platform::recvFromSocket(m_udp, d.data(), static_cast<int>(d.size()), &from);
        if (r <= 0) {
            if (m_stopping.load()) return;
            continue;
        }
        const std::string key = from.toString();
        // An endpoint keeps the address from its first datagram, so registering again yields the
        // same one.
        auto it = addresses.find(key);
        if (it == addresses.end()) {
            it = addresses.emplace(key, next).first;
            next = static_cast<uint16_t>(next + 1 == 0 ? 1 : next + 1);
        }
        // Answer requires this, but it is not used afterwards: Burst sends to TCP connections
        // only.
        bool registered = false;
        const std::vector<uint8_t> answer =
            Answer(d.data(), static_cast<uint32_t>(r), it->second, counterLock, counters, &registered);
        if (!answer.empty()) platform::sendToSocket(m_udp, answer.data(), static_cast<int>(answer.size()), from);
    }
}

// Sends to one target after another on the calling thread. The pointers are used after m_lock is
// released, so a call must not overlap Stop, which frees the connections.
uint64_t Instrument::Burst(uint16_t address, uint32_t count, uint32_t batch, uint32_t payloadBytes) {
    std::vector<Connection*> targets;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& c : m_connections) {
            const uint16_t a = c->address.load();
            if (a != 0 && (address == 0 || a == address)) targets.push_back(c.get());
        }
    }
    // A batch of 0 would make k 0 below, and the loop would never end.
    batch = std::max<uint32_t>(1, batch);
    uint64_t written = 0;
    for (Connection* c : targets) {
        std::vector<uint8_t> fi(kFiHeader + payloadBytes, 'a');
        const uint8_t head[kFiHeader] = {1, 3, 1, 0, 0, 0, 0, 0};  // interface 1, D-Event, message 1
        std::memcpy(fi.data(), head, kFiHeader);
        const std::vector<uint8_t> packet =
            MakePacket(0, c->address.load(), 1, fi.data(), static_cast<uint32_t>(fi.size()));
        // A count of 10 with batch 4 goes out as 4, 4 and 2. A failed send gives up this
        // connection only, and its earlier batches stay in the total.
        for (uint32_t left = count; left != 0;) {
            const uint32_t k = std::min(left, batch);
            if (!c->link.SendBatch(kKindOrv, packet.data(), k)) break;
            written += k;
            left -= k;
        }
    }
    return written;
}

}  // namespace benchsupport
