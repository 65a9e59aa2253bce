#include "Simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "link/TcpIpLink.h"
#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "platform/Process.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"

namespace orvsim {
namespace {

constexpr uint32_t kHeader = OrvProtocol::OrvHeader::kSize;
constexpr uint32_t kFiHeader = 8;

// Used as the station name when the configuration gives none; a machine without a DNS name becomes
// PC-HOST-UNKNOWN.
std::string HostStationName() {
    std::string host = platform::dnsHostName();
    return "PC-HOST-" + (host.empty() ? std::string("UNKNOWN") : host);
}

// The payload is written first, behind room left for the header, so the packet is complete when
// the header is put in front of it. The header's size field counts header and payload together.
TopStreamPtr MakePacket(uint8_t version, uint32_t type, uint16_t to, uint16_t from, uint16_t counter,
                        const uint8_t* payload, size_t length, bool checksum) {
    auto p = std::make_shared<TopStream>(static_cast<uint32_t>(kHeader + length));
    p->SetPos(kHeader);
    if (length != 0) p->Write(payload, static_cast<uint32_t>(length));
    OrvProtocol::OrvHeader h;
    h.version = version;
    h.type = type;
    h.to = to;
    h.from = from;
    h.size = static_cast<uint16_t>(kHeader + length);
    h.counter = counter;
    if (checksum) {
        OrvProtocol::WriteHeaderWithChecksum(h, *p);
    } else {
        p->SetPos(0);
        h.WriteBinaryStream(*p);
    }
    // Rewound so that whoever takes the packet reads it from the header on.
    p->SetPos(0);
    return p;
}

// Only the low four bits name the kind: 0x14 and 0x04 both give "orv", and 0x13 gives "kind3".
std::string KindName(uint8_t kindByte) {
    switch (kindByte & 0x0F) {
        case 1:
            return "control";
        case 4:
            return "orv";
        default:
            return "kind" + std::to_string(kindByte & 0x0F);
    }
}

}  // namespace

class Session;

// The instrument's side above the link: gets every ORV packet the client sends.
class InstrumentNode : public OrvStack::NetworkNode {
public:
    // The session is not owned here. It owns this node, so the pointer stays valid for as long as
    // the node exists.
    explicit InstrumentNode(Session* session) : NetworkNode(L"OrvSimInstrument"), m_session(session) {}
    void Receive(OrvStack::NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    uint32_t GetNodeType() override { return 4; }
    void SendDown(TopStreamPtr packet) { Send(packet, 0xFFFFFFFFu, true, 0); }

private:
    Session* m_session;
};

// The answering end of one TCP link. It adds two things to TcpIpLink: frames can be gathered into
// larger send calls, and each frame can be traced in the log.
class SimLink : public OrvStack::TcpIpLink {
public:
    SimLink(Simulator& sim, uint32_t id, platform::SocketHandle s, OrvStack::NetworkQueuePtr network,
            OrvStack::LinkCallback* owner, uint8_t maxVersion)
        : TcpIpLink(nullptr, s, std::move(network), owner, kAnsweringSide, maxVersion), m_sim(sim), m_id(id) {}
    // Stop has to be called here because SendData, OnFrame and the batch members belong to this
    // class and are gone by the time the base destructor runs.
    ~SimLink() override { Stop(); }

    // The next `frames` frames leave `batch` to a send call instead of one each (for
    // throughput measurements of the host's receive path).
    void BatchFrames(uint32_t frames, uint32_t batch) {
        // The size is stored before the count, because a nonzero count is what starts batching; a
        // frame that sees the new count then also finds the right size. A batch of 0 is raised to
        // 1.
        m_batch_size.store(std::max<uint32_t>(1, batch));
        m_batch_left.store(frames);
    }

    // Runs under the link's send lock, so frames are collected whole and in counter order.
    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override {
        // Decided once at the start of a frame and kept for the rest of it, so a frame never goes
        // partly into the batch and partly straight to the socket.
        if (frameStart) m_batching = m_batch_left.load() != 0;
        if (!m_batching) return TcpIpLink::SendData(bytes, length, frameStart);
        m_batch.insert(m_batch.end(), bytes, bytes + length);
        // The opening piece is only stored, yet reported as sent in full. A frame counts as
        // finished on the call with frameStart false, so it is expected to arrive as one opening
        // piece and one closing piece.
        if (frameStart) return static_cast<int32_t>(length);
        const uint32_t left = m_batch_left.fetch_sub(1) - 1;
        // The batch goes out when it is full or when the last announced frame is in it. With 5
        // frames and a batch of 2, the writes follow frames 2, 4 and 5, so nothing is left waiting
        // at the end.
        if (++m_batched >= m_batch_size.load() || left == 0) {
            m_batched = 0;
            // A send call may accept fewer bytes than offered, so the rest is offered again from
            // where it stopped. On an error the whole batch is thrown away and the code goes back
            // to the caller.
            for (size_t sent = 0; sent < m_batch.size();) {
                const int32_t n =
                    TcpIpLink::SendData(m_batch.data() + sent, static_cast<uint32_t>(m_batch.size() - sent), false);
                if (n < 0) {
                    m_batch.clear();
                    return n;
                }
                sent += static_cast<size_t>(n);
            }
            m_batch.clear();
        }
        return static_cast<int32_t>(length);
    }

protected:
    void OnFrame(bool sent, uint8_t kindByte, uint8_t version, const TopStream& data) override {
        std::string what = KindName(kindByte);
        // In a control frame the first byte is the monitor code, which is shown by name; a code
        // without a name leaves the text blank.
        if ((kindByte & 0x0F) == 1 && data.GetUsedSize() > 0) {
            const wchar_t* name = OrvProtocol::GetMonitorCodeName(data.GetBuffer()[0]);
            what += " " + platform::wideToUtf8(name ? name : L"");
        }
        char line[160];
        // The size shown comes from bytes 6 and 7 of the data, low byte first: 0x2C 0x01 reads as
        // 300. Data shorter than 8 bytes shows 0.
        std::snprintf(
            line, sizeof line, "[%u] %s %s v%u size %u", m_id, sent ? ">" : "<", what.c_str(), version,
            data.GetUsedSize() >= 8 ? static_cast<unsigned>(data.GetBuffer()[6] | (data.GetBuffer()[7] << 8)) : 0u);
        m_sim.Verbose(line);
    }

private:
    Simulator& m_sim;
    uint32_t m_id;
    // Atomic because the command side sets it while the sending side counts it down.
    std::atomic<uint32_t> m_batch_left{0};
    std::atomic<uint32_t> m_batch_size{1};
    bool m_batching = false;  // the frame being written is part of a batch
    uint32_t m_batched = 0;   // frames in m_batch
    std::vector<uint8_t> m_batch;
};

// One accepted connection, in one of two forms. Normally it has a node and a link; with the
// handshake turned off it keeps just the raw socket and stays silent. The methods therefore test
// m_link, m_node or m_raw before using them.
class Session : public OrvStack::LinkCallback {
public:
    Session(Simulator& sim, uint32_t id, uint16_t address, platform::SocketHandle s, const Config& c)
        : m_sim(sim), m_id(id), m_address(address) {
        if (!c.handshake) {
            m_raw = s;
            return;
        }
        m_node = std::make_unique<InstrumentNode>(this);
        // The node's queue is active before the link is given its network, and the link gets its
        // identity, timeouts and ping setting before Activate starts it.
        m_node->ActivateQueue(true);
        m_link = std::make_unique<SimLink>(sim, id, s, m_node->GetNetwork(), this, c.maxVersion);
        m_link->SetOwnIdentity(c.name, c.session);
        m_link->SetServerInfo(c.infoText, c.infoValue);
        m_link->SetTimeouts(c.local, c.remote, c.lost);
        m_link->SetPingsSuppressed(!c.pings);
        m_link->Activate();
    }

    ~Session() override {
        // The link goes first, since it delivers into the node's queue and calls back into this
        // session; both must still exist while it stops.
        m_link.reset();
        if (m_node) m_node->DeactivateQueue();
        if (m_raw != platform::kInvalidSocket) platform::closeSocket(m_raw);
    }

    uint32_t Id() const { return m_id; }

    void LinkReady(OrvStack::NetworkQueuePtr, uint8_t) override {
        const OrvProtocol::MonitorTimeout t = m_link->GetNegotiated();
        char line[160];
        std::snprintf(line, sizeof line, "[%u] link up (version %u, local %u remote %u lost %u)", m_id,
                      m_link->GetVersion(), t.local, t.remote, t.lost);
        m_sim.Log(line);
    }

    void LinkFailed(OrvStack::NetworkQueuePtr, uint8_t) override {
        // Events and batches are held back from this point until the client registers again.
        m_registered.store(false);
        m_sim.Log("[" + std::to_string(m_id) + "] link down");
    }

    // True when the connection is over and the session can go.
    bool Ended() {
        // With a timeout of 0 this only polls: the connection is over once the link's receive
        // thread has finished.
        if (m_link) return platform::waitOne(m_link->GetReceiveThread(), 0) == platform::kWaitObject0;
        if (m_raw == platform::kInvalidSocket) return true;
        // A silent session reads what the client sends and discards it. A result of 0 means the
        // peer closed and a negative one means an error; both end the session.
        while (platform::waitReadable(m_raw, 0) == 1) {
            char sink[512];
            if (platform::recvSocket(m_raw, sink, sizeof sink) <= 0) return true;
        }
        return false;
    }

    void Drop(bool goodbye) {
        if (m_link) {
            if (goodbye)
                m_link->Close();
            else
                m_link->Abort();
        } else if (m_raw != platform::kInvalidSocket) {
            // The raw socket is shut down but not closed here. The handle stays valid for Ended,
            // which then sees the end of the stream, and the destructor closes it.
            platform::shutdownSocket(m_raw, platform::ShutdownHow::Both);
        }
    }

    void BatchFrames(uint32_t frames, uint32_t batch) {
        // Unregistered sessions are left out because SendEvent skips them: the announced frames
        // would not come, and later ones would be held back in the batch.
        if (m_link && Registered()) m_link->BatchFrames(frames, batch);
    }

    void SetPings(bool on) {
        if (m_link) m_link->SetPingsSuppressed(!on);
    }

    bool Registered() const { return m_registered.load(); }
    uint16_t Address() const { return m_address; }

    void SendPacket(const TopStreamPtr& packet) {
        if (m_node) m_node->SendDown(packet);
    }

    // Devices the client has sent numbered packets to.
    void MarkConnected(uint16_t device) {
        // The lock is needed because replies and events come from different threads and share the
        // counters and the set of devices.
        std::lock_guard<std::mutex> g(m_counter_lock);
        m_connected.insert(device);
    }
    bool IsConnected(uint16_t device) {
        std::lock_guard<std::mutex> g(m_counter_lock);
        return m_connected.count(device) != 0;
    }

    // Numbered per device address: 1 .. 65535, never 0.
    uint16_t NextCounter(uint16_t from) {
        std::lock_guard<std::mutex> g(m_counter_lock);
        // A device seen for the first time starts at 0 in the map, so its first number is 1. After
        // 65535 the sum wraps to 0 and is moved on to 1, as 0 marks an unnumbered packet.
        uint16_t& c = m_counters[from];
        c = static_cast<uint16_t>(c + 1);
        if (c == 0) c = 1;
        return c;
    }

    void OnPacket(TopStreamPtr& data) {
        // One copy serves the whole packet, so a command that arrives meanwhile cannot change the
        // settings halfway through a reply.
        const Config c = m_sim.Snapshot();
        data->SetPos(0);
        OrvProtocol::OrvHeader h;
        h.ParseBinaryStream(*data);
        const uint8_t* b = data->GetBuffer();
        const uint32_t used = data->GetUsedSize();
        if (c.verbose) {
            char line[160];
            std::snprintf(line, sizeof line, "[%u] < packet type %u to %u from %u size %u counter %u", m_id, h.type,
                          h.to, h.from, h.size, h.counter);
            m_sim.Verbose(line);
        }
        if (h.IsRouterMessage()) {
            if (used < kHeader + 1 || b[kHeader] != 1) return;  // only AddToRouterTable is answered
            if (!c.ack) return;
            // The acknowledgement carries the address assigned to the client, low byte first:
            // address 300 is sent as 0x2C, 0x01.
            const uint8_t ack[4] = {2, static_cast<uint8_t>(m_address & 0xFF), static_cast<uint8_t>(m_address >> 8), 0};
            SendPacket(
                MakePacket(static_cast<uint8_t>(c.orvVersion & 0x0F), 1, m_address, 0, 0, ack, sizeof ack, false));
            // The exchange makes the log line appear once per registration; a client that asks
            // again still gets its acknowledgement.
            if (!m_registered.exchange(true))
                m_sim.Log("[" + std::to_string(m_id) + "] registered as address " + std::to_string(m_address));
            return;
        }
        // Both headers must be there before the bytes behind them are read; anything shorter is
        // dropped without an answer.
        if (used < kHeader + kFiHeader) return;
        const uint8_t* fi = b + kHeader;
        if (fi[1] != 1 || !c.answer) return;  // only requests are answered
        // The smaller of the bytes received and the size claimed in the header wins. A claim that
        // is too large cannot read past the buffer, and bytes after the claimed end are not
        // echoed. A size of kHeader + 12 gives a body of 4 and a reply of 12 bytes.
        const uint32_t end = std::min<uint32_t>(used, h.size);
        const size_t bodyLength = c.echo && end > kHeader + kFiHeader ? end - kHeader - kFiHeader : 0;
        std::vector<uint8_t> reply(kFiHeader + bodyLength);
        reply[0] = fi[0];  // interfaceId
        reply[1] = 2;      // Response
        reply[2] = fi[2];  // messageId
        reply[3] = fi[3];  // timeout
        reply[4] = fi[4];
        reply[5] = fi[5];  // handler
        reply[6] = static_cast<uint8_t>(c.result);
        reply[7] = 0;  // offset
        if (bodyLength != 0) std::memcpy(reply.data() + kFiHeader, fi + kFiHeader, bodyLength);
        // Numbered only over a logical connection, which the client opens by numbering.
        if (h.counter != 0) MarkConnected(h.to);
        const uint16_t counter = h.counter != 0 ? NextCounter(h.to) : 0;
        // Sender and receiver change places, so the answer seems to come from the device the
        // client addressed, whatever address that was.
        TopStreamPtr packet = MakePacket(c.orvVersion, 0, h.from, h.to, counter, reply.data(), reply.size(), true);
        // A delayed reply is stored with the session's id and not a pointer, so it does not keep
        // the session alive. Tick sends it once it is due and drops it if the session has gone.
        if (c.delayMs != 0)
            m_sim.Schedule(platform::tickCount() + c.delayMs, m_id, packet);
        else
            SendPacket(packet);
    }

    void SendEvent(const Config& c, uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload) {
        if (!Registered()) return;
        // The vector starts out zeroed, so the header bytes not set below, 3 to 7, go out as 0.
        std::vector<uint8_t> body(kFiHeader + payload.size());
        body[0] = iface;
        body[1] = 3;  // D-Event
        body[2] = message;
        if (!payload.empty()) std::memcpy(body.data() + kFiHeader, payload.data(), payload.size());
        // Numbered only if the client has already sent numbered packets to this device; otherwise
        // the counter is 0. Replies from the same device use the same sequence.
        const uint16_t counter = IsConnected(c.eventFrom) ? NextCounter(c.eventFrom) : 0;
        SendPacket(MakePacket(c.orvVersion, 0, m_address, c.eventFrom, counter, body.data(), body.size(), true));
    }

private:
    Simulator& m_sim;
    const uint32_t m_id;
    const uint16_t m_address;
    std::unique_ptr<InstrumentNode> m_node;
    std::unique_ptr<SimLink> m_link;
    platform::SocketHandle m_raw = platform::kInvalidSocket;
    std::mutex m_counter_lock;
    std::map<uint16_t, uint16_t> m_counters;
    std::set<uint16_t> m_connected;
    std::atomic<bool> m_registered{false};
};

void InstrumentNode::Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) {
    try {
        // Exceptions stop here, so one bad packet does not disturb the queue that delivers the
        // next.
        m_session->OnPacket(data);
    } catch (const std::exception&) {
        // A malformed packet from the client: nothing to answer.
    }
}

Simulator::Simulator(const Config& config) : m_config(config) {
    // An empty name, session 0 and address base 0 mean that none was chosen and are replaced here,
    // before a session can copy the configuration.
    if (m_config.name.empty()) m_config.name = HostStationName();
    if (m_config.session == 0) m_config.session = platform::processId();
    if (m_config.addressBase == 0) m_config.addressBase = 1;
    m_next_address = m_config.addressBase;
    m_verbose.store(m_config.verbose);
    platform::socketStartup();
}

Simulator::~Simulator() {
    // Sessions close their sockets during Shutdown, so the socket library may be released only
    // after it.
    Shutdown();
    platform::socketCleanup();
}

Config Simulator::Snapshot() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_config;
}

void Simulator::Log(const std::string& text) {
    // The log has a lock of its own, which lets callers write while they hold m_lock, as Start and
    // AcceptLoop do.
    std::lock_guard<std::mutex> g(m_log_lock);
    std::fprintf(stderr, "orv-sim: %s\n", text.c_str());
    std::fflush(stderr);
}

void Simulator::Verbose(const std::string& text) {
    // Reads an atomic copy of the setting instead of m_config, so tracing a frame does not need
    // m_lock.
    if (m_verbose.load()) Log(text);
}

void Simulator::Schedule(uint32_t dueTick, uint32_t sessionId, TopStreamPtr packet) {
    std::lock_guard<std::mutex> g(m_lock);
    m_scheduled.push_back({dueTick, sessionId, std::move(packet)});
}

// Called with m_lock held, as Start and Tick do. A false result leaves m_listener and m_port as
// they were.
bool Simulator::OpenListener() {
    std::vector<platform::SocketAddress> addresses;
    // Once a port has been bound it is used again. If port 0 was configured the system picks one,
    // and clients find the simulator there again after a refusal.
    const std::string port = std::to_string(m_port != 0 ? m_port : m_config.port);
    if (platform::resolveAddress(m_config.host.c_str(), port.c_str(), platform::AddressFamily::Unspecified,
                                 platform::SocketType::Stream, &addresses) != 0 ||
        addresses.empty() || addresses[0].length == 0) {
        Log("cannot resolve " + m_config.host);
        return false;
    }
    platform::SocketHandle l = platform::createSocket(addresses[0].family(), platform::SocketType::Stream);
    if (l == platform::kInvalidSocket) return false;
    platform::setReuseAddress(l, true);
    if (platform::bindSocket(l, addresses[0]) != 0 || platform::listenSocket(l, 128) != 0) {
        Log("cannot listen on " + addresses[0].toString() + ": " +
            platform::socketErrorText(platform::lastSocketError()));
        platform::closeSocket(l);
        return false;
    }
    m_port = platform::localPort(l);
    m_listener = l;
    return true;
}

void Simulator::CloseListener() {
    // Called with m_lock held. Resetting the handle tells AcceptLoop that there is nothing to wait
    // on and makes a second call harmless.
    if (m_listener != platform::kInvalidSocket) {
        platform::closeSocket(m_listener);
        m_listener = platform::kInvalidSocket;
    }
}

bool Simulator::Start() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!OpenListener()) return false;
    Log("listening on " + m_config.host + ":" + std::to_string(m_port) + " as \"" + m_config.name + "\" session " +
        std::to_string(m_config.session));
    m_accept = std::thread([this] { AcceptLoop(); });
    return true;
}

// Runs on its own thread until m_stopping is set. The wait ends after 50 ms at the latest, so a
// stop or a replaced listener is soon noticed.
void Simulator::AcceptLoop() {
    while (!m_stopping.load()) {
        platform::SocketHandle l;
        {
            std::lock_guard<std::mutex> g(m_lock);
            l = m_listener;
        }
        if (l == platform::kInvalidSocket || platform::waitReadable(l, 50) != 1) {
            // Without a listener the wait returns nothing to block on, so a short sleep keeps the
            // loop from spinning.
            if (l == platform::kInvalidSocket) platform::sleepMs(10);
            continue;
        }
        platform::SocketHandle s = platform::kInvalidSocket;
        uint32_t id = 0;
        uint16_t address = 0;
        Config config;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The wait ran without the lock, so the listener may have been closed or replaced
            // since; the old handle must not be used then.
            if (m_listener != l) continue;  // closed meanwhile
            platform::SocketAddress peer;
            s = platform::acceptSocket(l, &peer);
            if (s == platform::kInvalidSocket) continue;
            platform::setNoDelay(s, true);
            id = m_next_id++;
            address = m_next_address;
            m_next_address = static_cast<uint16_t>(m_next_address + 1);
            // After address 65535 the next value wraps to 0, which is skipped by starting over at
            // the base. With base 1 the order is 65535, then 1.
            if (m_next_address == 0) m_next_address = m_config.addressBase;
            config = m_config;
            Log("[" + std::to_string(id) + "] connected from " + peer.toString() +
                (m_config.handshake ? "" : " (staying silent)"));
        }
        // Built outside the lock: the session's queues take locks of their own, and their
        // threads hold those while they ask for the configuration. Only this thread adds
        // sessions, and Shutdown joins it before it takes them.
        try {
            auto session = std::make_shared<Session>(*this, id, address, s, config);
            std::lock_guard<std::mutex> g(m_lock);
            m_sessions.push_back(std::move(session));
        } catch (const std::exception& e) {
            Log("[" + std::to_string(id) + "] cannot serve: " + e.what());
        }
    }
}

// Decides under m_lock what is to be done and does the sending and destroying after releasing it,
// since those steps take other locks or m_lock itself.
void Simulator::Tick() {
    std::vector<std::shared_ptr<Session>> ended;
    std::vector<std::pair<std::shared_ptr<Session>, TopStreamPtr>> due;
    bool fireEvent = false;
    Config c;
    {
        std::lock_guard<std::mutex> g(m_lock);
        c = m_config;
        const uint32_t now = platform::tickCount();
        // The signed difference keeps working when the 32-bit tick count wraps: with a due time of
        // 0xFFFFFFFB and now at 5, it is 10, so the time has passed. This holds while the two are
        // less than 2^31 ms apart.
        if (m_refusing && static_cast<int32_t>(now - m_refuse_until) >= 0) {
            m_refusing = false;
            if (OpenListener()) Log("accepting connections again");
        }
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->Ended()) {
                ended.push_back(*it);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_scheduled.begin(); it != m_scheduled.end();) {
            if (static_cast<int32_t>(now - it->due) >= 0) {
                // A packet whose session is no longer listed matches nothing here and is erased
                // unsent.
                for (auto& s : m_sessions)
                    if (s->Id() == it->session) due.emplace_back(s, it->packet);
                it = m_scheduled.erase(it);
            } else {
                ++it;
            }
        }
        if (c.eventIntervalMs != 0) {
            // Zero means no event is planned. The first one therefore comes a full interval after
            // events are turned on, not at once.
            if (m_next_event == 0) m_next_event = now + c.eventIntervalMs;
            if (static_cast<int32_t>(now - m_next_event) >= 0) {
                fireEvent = true;
                // Counted from now and not from the planned time, so a late Tick fires one event
                // and does not make up for those it missed.
                m_next_event = now + c.eventIntervalMs;
            }
        } else {
            m_next_event = 0;
        }
    }
    for (auto& s : ended) Log("[" + std::to_string(s->Id()) + "] closed");
    ended.clear();  // destroys the links outside the lock
    for (auto& d : due) d.first->SendPacket(d.second);
    if (fireEvent) SendEventToAll(c.eventInterface, c.eventMessage, {});
}

void Simulator::SendEventToAll(uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload) {
    std::vector<std::shared_ptr<Session>> sessions;
    Config c;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The copied shared pointers keep the sessions alive while they send without the lock,
        // even if Tick removes one meanwhile.
        sessions = m_sessions;
        c = m_config;
    }
    for (auto& s : sessions) s->SendEvent(c, iface, message, payload);
}

void Simulator::DropAll(bool goodbye) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> g(m_lock);
        sessions = m_sessions;
    }
    // Dropping only ends the connections. The sessions stay listed until a later Tick finds them
    // ended.
    for (auto& s : sessions) s->Drop(goodbye);
}

void Simulator::Shutdown() {
    // Only the first call does the work, so the destructor may follow an explicit Shutdown.
    if (m_stopping.exchange(true)) return;
    // Joined before m_lock is taken, because the accept thread needs that lock to finish its
    // round. After this no new session can appear.
    if (m_accept.joinable()) m_accept.join();
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> g(m_lock);
        CloseListener();
        // Swapped into a local list so that the sessions are destroyed after the lock is released.
        sessions.swap(m_sessions);
        m_scheduled.clear();
    }
    sessions.clear();  // each link says Goodbye as it closes
    Log("stopped");
}

namespace {

// A word that is not recognised gives false and leaves the value as it was.
bool ParseOnOff(const std::string& word, bool* value) {
    if (word == "on" || word == "1" || word == "true")
        *value = true;
    else if (word == "off" || word == "0" || word == "false")
        *value = false;
    else
        return false;
    return true;
}

bool ParseNumber(const std::string& word, uint32_t* value) {
    if (word.empty()) return false;
    try {
        size_t used = 0;
        // Base 0 accepts C notation: "0x10" is 16, "010" is 8 and "10" is 10. Text that starts
        // with no number, or one too large, throws and gives false.
        unsigned long v = std::stoul(word, &used, 0);
        // Trailing characters are refused, so "12ab" fails. The range test matters where unsigned
        // long has 64 bits.
        if (used != word.size() || v > 0xFFFFFFFFul) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<uint8_t> ParseHex(const std::string& text, bool* ok) {
    std::vector<uint8_t> bytes;
    *ok = text.size() % 2 == 0;
    // Two digits make one byte: "0A1F" gives 0x0A and 0x1F. Empty text is valid and gives no
    // bytes. After a bad pair the loop stops, and callers must ignore the bytes when ok is false.
    for (size_t i = 0; *ok && i < text.size(); i += 2) {
        uint32_t v = 0;
        *ok = ParseNumber("0x" + text.substr(i, 2), &v);
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
}

}  // namespace

// Carries out one line of text and returns the reply, which begins with "ok" or "error"; a blank
// line gives an empty reply. The quit flag is only ever set to true, so the caller has to clear it
// beforehand.
std::string Simulator::Command(const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string verb, a, b, c3;
    in >> verb >> a >> b >> c3;
    uint32_t n = 0;
    bool on = false;
    if (verb.empty()) return "";
    if (verb == "quit" || verb == "exit") {
        *quit = true;
        return "ok bye";
    }
    if (verb == "status") {
        std::lock_guard<std::mutex> g(m_lock);
        size_t registered = 0;
        for (auto& s : m_sessions) registered += s->Registered() ? 1 : 0;
        return "ok port=" + std::to_string(m_port) + " accepted=" + std::to_string(m_next_id - 1) +
               " connections=" + std::to_string(m_sessions.size()) + " registered=" + std::to_string(registered) +
               " name=" + m_config.name + " session=" + std::to_string(m_config.session) +
               (m_refusing ? " refusing" : "");
    }
    if (verb == "drop" || verb == "close") {
        // "close" ends the link with a goodbye, "drop" breaks it off without one. Without an
        // argument either applies to all sessions.
        const bool goodbye = verb == "close";
        if (a.empty() || a == "all") {
            DropAll(goodbye);
            return "ok";
        }
        if (!ParseNumber(a, &n)) return "error usage: " + verb + " [all|ID]";
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& s : m_sessions)
            if (s->Id() == n) {
                s->Drop(goodbye);
                return "ok";
            }
        return "error no connection " + a;
    }
    if (verb == "pings") {
        if (!ParseOnOff(a, &on)) return "error usage: pings on|off";
        std::lock_guard<std::mutex> g(m_lock);
        // Stored for connections still to come, then passed on to the ones already open.
        m_config.pings = on;
        for (auto& s : m_sessions) s->SetPings(on);
        return "ok";
    }
    if (verb == "reboot" || verb == "rename") {
        {
            // This lock ends with the inner block because DropAll takes the same mutex. The new
            // name or session number is in place before the connections break, so clients that
            // reconnect meet the changed station.
            std::lock_guard<std::mutex> g(m_lock);
            if (verb == "rename") {
                if (a.empty()) return "error usage: rename NAME";
                m_config.name = a;
            } else if (!a.empty()) {
                if (!ParseNumber(a, &n) || n == 0) return "error usage: reboot [SESSION]";
                m_config.session = n;
            } else {
                // Session 0 is skipped: 0xFFFFFFFF is followed by 1.
                m_config.session = m_config.session + 1 == 0 ? 1 : m_config.session + 1;
            }
            Log(verb == "rename" ? "renamed to \"" + m_config.name + "\""
                                 : "rebooted as session " + std::to_string(m_config.session));
        }
        DropAll(false);
        std::lock_guard<std::mutex> g(m_lock);
        return "ok name=" + m_config.name + " session=" + std::to_string(m_config.session);
    }
    if (verb == "refuse") {
        if (!ParseNumber(a, &n)) return "error usage: refuse MS";
        std::lock_guard<std::mutex> g(m_lock);
        // Only the listener closes; open connections carry on. Tick opens it again when the given
        // time is over.
        CloseListener();
        m_refusing = true;
        m_refuse_until = platform::tickCount() + n;
        Log("refusing connections for " + std::to_string(n) + " ms");
        return "ok";
    }
    if (verb == "event") {
        uint32_t iface = 0, message = 0;
        {
            // The configured interface and message are the defaults, which the arguments replace
            // one by one.
            std::lock_guard<std::mutex> g(m_lock);
            iface = m_config.eventInterface;
            message = m_config.eventMessage;
        }
        if (!a.empty() && !ParseNumber(a, &iface)) return "error usage: event [IFACE [MSG [HEX]]]";
        if (!b.empty() && !ParseNumber(b, &message)) return "error usage: event [IFACE [MSG [HEX]]]";
        bool ok = true;
        std::vector<uint8_t> payload = ParseHex(c3, &ok);
        if (!ok) return "error payload must be hex digits";
        SendEventToAll(static_cast<uint8_t>(iface), static_cast<uint8_t>(message), payload);
        return "ok";
    }
    if (verb == "burst") {
        // As many D-Events back to back, for throughput measurements; "batch B" writes
        // them B frames to a send call.
        uint32_t count = 0, iface = 0, message = 0, batch = 1;
        {
            std::lock_guard<std::mutex> g(m_lock);
            iface = m_config.eventInterface;
            message = m_config.eventMessage;
        }
        std::vector<std::string> words;
        {
            // The line is split again because the first split keeps three arguments at most, while
            // "burst 1000 5 AA batch 10" has five.
            std::istringstream all(line);
            for (std::string w; all >> w;) words.push_back(w);
        }
        bool batched = true;
        // The pair is taken off the end first, so the optional interface and payload before it
        // keep their places. The shortest line with a batch, "burst N batch B", has four words.
        if (words.size() >= 4 && words[words.size() - 2] == "batch") {
            batched = ParseNumber(words.back(), &batch) && batch != 0;
            words.resize(words.size() - 2);
        }
        // Missing words become empty strings, so indexes 1 to 3 always exist. An empty count is
        // then refused by ParseNumber, and an empty payload is valid.
        words.resize(4);
        const bool numbers =
            batched && ParseNumber(words[1], &count) && (words[2].empty() || ParseNumber(words[2], &iface));
        bool hex = true;
        std::vector<uint8_t> payload = ParseHex(words[3], &hex);
        if (!numbers || !hex) return "error usage: burst N [IFACE [HEX]] [batch B]";
        if (batch > 1) {
            std::lock_guard<std::mutex> g(m_lock);
            // Announced before the first event, with the same count, so the last event also
            // empties the batch. 1000 events in batches of 10 take about 100 send calls per
            // session. Other frames sent meanwhile count too.
            for (auto& s : m_sessions) s->BatchFrames(count, batch);
        }
        for (uint32_t i = 0; i < count; ++i)
            SendEventToAll(static_cast<uint8_t>(iface), static_cast<uint8_t>(message), payload);
        return "ok " + std::to_string(count);
    }
    // The commands below only change settings, so one lock covers them all. Nothing called from
    // here on may take m_lock.
    std::lock_guard<std::mutex> g(m_lock);
    if (verb == "rate") {
        if (!ParseNumber(a, &n)) return "error usage: rate PER_SECOND";
        // Whole milliseconds: a rate of 3 gives 333 ms, and rates above 1000 are raised from 0 to
        // 1 ms, because an interval of 0 turns the events off.
        m_config.eventIntervalMs = n == 0 ? 0 : std::max<uint32_t>(1, 1000 / n);
        return "ok";
    }
    if (verb == "result") {
        // The result travels in a single byte of the reply, hence the limit of 255.
        if (!ParseNumber(a, &n) || n > 255) return "error usage: result CODE";
        m_config.result = n;
        return "ok";
    }
    if (verb == "delay") {
        if (!ParseNumber(a, &n)) return "error usage: delay MS";
        m_config.delayMs = n;
        return "ok";
    }
    if (verb == "answer" || verb == "ack" || verb == "handshake" || verb == "verbose") {
        if (!ParseOnOff(a, &on)) return "error usage: " + verb + " on|off";
        (verb == "answer"      ? m_config.answer
         : verb == "ack"       ? m_config.ack
         : verb == "handshake" ? m_config.handshake
                               : m_config.verbose) = on;
        // Verbose reads this copy, so it has to follow each change. Of the four switches, the
        // handshake affects only connections accepted later, while the others are read again for
        // each packet.
        m_verbose.store(m_config.verbose);
        return "ok";
    }
    return "error unknown command " + verb + " (try help)";
}

}  // namespace orvsim
