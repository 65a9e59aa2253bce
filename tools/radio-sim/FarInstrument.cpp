/*
 * Simulates the far end of a framed link. FromAir only queues bytes and wakes the worker; Run
 * parses them, checks frame headers, hands control messages to HandleControl and ORV packets to
 * HandleOrv, then lets Poll deal with carrier, time-outs, pings and periodic events. A new link
 * goes through Greet, WhoAreYou, Negotiate and Agree, while a remembered token lets a later Greet
 * go straight to Agree. Outgoing traffic goes through SendFrameLocked. Poll, the Handle methods
 * and those ending in Locked need m_lock held; the callbacks run under it too, so they must not
 * call a public method that takes it.
 */
#include "FarInstrument.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Waitable.h"

namespace radiosim {
namespace {

// Control codes of the monitored link.
constexpr uint8_t kWhoAreYou = 1;
constexpr uint8_t kGoodbye = 2;
constexpr uint8_t kNegotiate = 3;
constexpr uint8_t kAgree = 4;
constexpr uint8_t kGreet = 6;
constexpr uint8_t kLinkOk = 0x3F;

// Kinds travel in the low nibble of frame byte 2, with the tag in the high nibble: 0x34 is an ORV
// packet with tag 3.
constexpr uint8_t kKindControl = 1;
constexpr uint8_t kKindOrv = 4;
// Version 1, type 1, to 2, from 2, size 2, counter 2 and checksum 4 bytes make 14; PacketLocked
// writes this layout and HandleOrv reads it.
constexpr size_t kOrvHeader = 14;
constexpr size_t kFiHeader = 8;
// Routers() lists this many indexes even when they are not registered.
constexpr uint8_t kIndexes = 7;

// For log lines only; a code without a name gives "?" and is still handled normally.
const char* CodeName(uint8_t code) {
    switch (code) {
        case kWhoAreYou:
            return "WhoAreYou";
        case kGoodbye:
            return "Goodbye";
        case kNegotiate:
            return "Negotiate";
        case kAgree:
            return "Agree";
        case 5:
            return "InvalidToken";
        case kGreet:
            return "Greet";
        case kLinkOk:
            return "LinkOk";
        case 0x7F:
            return "LinkMissing";
        default:
            return "?";
    }
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so 0x12345678 goes out as 78 56 34 12.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A 4-byte length and then the raw bytes without a terminator, the same shape Reader::Bytes takes
// apart.
void PutString(std::vector<uint8_t>& out, const std::string& s) {
    Put32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Neither getter checks bounds; the caller must know that the bytes from at onwards exist.
uint32_t Get16(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (uint32_t{b[at + 1]} << 8);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return Get16(b, at) | (Get16(b, at + 2) << 16);
}

// Reads little-endian fields; a field past the end leaves ok false.
struct Reader {
    // Held by reference, so a Reader must not outlive the payload it reads.
    const std::vector<uint8_t>& b;
    size_t at;
    bool ok = true;
    bool More() const { return ok && at < b.size(); }
    // Failure is sticky: after one short read each later read returns 0 without moving, so a
    // caller can read several fields and test ok once. Width may be at most 4.
    uint32_t U(size_t width) {
        if (!ok || b.size() - at < width) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= uint32_t{b[at + i]} << (8 * i);
        at += width;
        return v;
    }
    std::vector<uint8_t> Bytes() {
        const uint32_t n = U(4);
        // Compares with the bytes remaining instead of computing at + n, so a huge length prefix
        // cannot overflow the sum. A prefix of 10 with 6 bytes left clears ok and returns nothing.
        if (!ok || b.size() - at < n) {
            ok = false;
            return {};
        }
        std::vector<uint8_t> v(b.begin() + static_cast<std::ptrdiff_t>(at),
                               b.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return v;
    }
};

// Leaves out bytes 10 to 13, the checksum field itself, so sender and receiver get the same sum
// whether or not the field is filled in.
uint32_t ControlChecksum(const std::vector<uint8_t>& payload) {
    uint32_t sum = 0;
    for (size_t i = 0; i < payload.size(); ++i)
        if (i < 10 || i > 13) sum += payload[i];
    return sum;
}

std::string HostStationName() {
    const std::string host = platform::dnsHostName();
    return "PC-HOST-" + (host.empty() ? std::string("UNKNOWN") : host);
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The signed difference keeps this right when the tick count wraps: at 0xFFFFFFF0 and now 0x10
// differ by 32, so it is due. It also gives false when at lies slightly ahead of now. The two must
// be less than 2^31 ms apart.
bool Due(uint32_t now, uint32_t at) {
    return static_cast<int32_t>(now - at) >= 0;
}

}  // namespace

FarInstrument::FarInstrument(InstrumentConfig config, Air toHost, Carrier carrier, Log log)
    : m_to_host(std::move(toHost)), m_carrier(std::move(carrier)), m_log(std::move(log)), m_config(std::move(config)) {
    if (m_config.name.empty()) m_config.name = HostStationName();
    // Zero settings are replaced before the worker starts: session takes the process id, and a
    // base of 1 keeps index 0 from registering as address 0.
    if (m_config.session == 0) m_config.session = platform::processId();
    if (m_config.addressBase == 0) m_config.addressBase = 1;
    // Version 3 is the highest that HandleFrame accepts, so a higher one must not be offered.
    m_config.maxVersion = std::min<uint8_t>(m_config.maxVersion, 3);
    m_verbose = m_config.verbose;
    // Must come last, because Run uses the callbacks and the completed configuration at once.
    m_thread.Start([this] { Run(); });
}

FarInstrument::~FarInstrument() {
    // Stops the worker while the members and callbacks that Run uses still exist.
    m_thread.Stop();
}

// Takes only m_inbox_lock. The worker calls m_to_host while holding m_lock, so waiting for m_lock
// here, with the radio's own lock held by the caller, could deadlock.
void FarInstrument::FromAir(const uint8_t* data, size_t length) {
    if (length == 0) return;
    {
        std::lock_guard<std::mutex> g(m_inbox_lock);
        m_inbox.emplace_back(data, data + length);
    }
    m_wake.Set();
}

void FarInstrument::Run() {
    const platform::Handle waits[] = {m_thread.StopEvent(), m_wake.handle()};
    for (;;) {
        // Carrier changes are polled; 20 ms is well below any link time-out.
        const uint32_t r = platform::waitAny(2, waits, 20);
        // The first handle is the stop event. A wake-up and a time-out both carry on below, so
        // Poll runs even when no bytes arrive.
        if (r == platform::kWaitObject0) return;
        std::deque<std::vector<uint8_t>> inbox;
        {
            std::lock_guard<std::mutex> g(m_inbox_lock);
            // Takes the whole queue in one swap, so the inbox lock is free again before m_lock is
            // taken and parsing begins.
            inbox.swap(m_inbox);
        }
        const uint32_t now = platform::tickCount();
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& bytes : inbox) {
            m_last_receive = now;  // any traffic keeps the link alive
            std::vector<std::vector<uint8_t>> frames;
            m_parser.Feed(bytes.data(), bytes.size(), frames);
            for (const auto& f : frames) HandleFrame(f, now);
        }
        Poll(now);
    }
}

// Runs after the queued bytes are handled, so traffic that has just arrived counts before silence
// is judged.
void FarInstrument::Poll(uint32_t now) {
    const bool carrier = m_carrier();
    if (carrier != m_had_carrier) {
        m_had_carrier = carrier;
        if (!carrier) {
            // Done on each loss of carrier, even with the link already down, so the parser starts
            // afresh when the carrier returns.
            m_parser.Reset();
            if (m_up) LinkDownLocked("carrier lost");
        }
    }
    if (!m_up) return;
    // With the default times, 30000 + 2000 gives 32000 ms without any received bytes before the
    // link drops. A negotiated m_remote of 0 turns the check off.
    if (m_remote != 0 && Due(now, m_last_receive + m_remote + m_lost)) {
        LinkDownLocked("silence for " + std::to_string(m_remote + m_lost) + " ms");
        return;
    }
    // Each frame sent moves m_last_send, so a ping goes out only after m_local ms without other
    // traffic. Zero turns pings off.
    if (m_config.pings && m_local != 0 && Due(now, m_last_send + m_local)) SendControlLocked(kLinkOk, {});
    if (m_config.eventIntervalMs != 0) {
        // Zero means nothing is scheduled, so the first event comes a full interval after link-up
        // or after events are turned on.
        if (m_next_event == 0) m_next_event = now + m_config.eventIntervalMs;
        if (Due(now, m_next_event)) {
            // Counts from now and not from the missed time, so a late pass sends one event and not
            // a burst to catch up.
            m_next_event = now + m_config.eventIntervalMs;
            for (auto& [index, router] : m_routers)
                if (router.registered) SendEventLocked(index, m_config.eventInterface, m_config.eventMessage, {});
        }
    } else {
        m_next_event = 0;
    }
}

// Checks the header before acting on the payload. A rejected frame is counted and dropped, though
// its bytes have already refreshed m_last_receive. Other kinds pass the check and are then
// ignored.
void FarInstrument::HandleFrame(const std::vector<uint8_t>& f, uint32_t now) {
    const uint8_t version = f[3];
    const uint8_t kind = f[2] & 0x0F;
    const uint8_t tag = f[2] >> 4;
    const std::vector<uint8_t> payload(f.begin() + kFrameHeaderSize, f.end());
    Verbose(std::string("< ") +
            (kind == kKindControl ? std::string("control ") + CodeName(payload[0])
             : kind == kKindOrv   ? "orv"
                                  : "kind " + std::to_string(kind)) +
            " v" + std::to_string(version) + " tag " + std::to_string(tag) + " size " + std::to_string(payload.size()));
    bool accepted = false;
    if (version <= 2) {
        // Up to version 2 the first two bytes are a fixed marker; in version 3 the same place
        // holds a counter.
        accepted = f[0] == 0x4D && f[1] == 0x53;
    } else if (version == 3) {
        const uint16_t counter = static_cast<uint16_t>(f[0] | (f[1] << 8));
        // The 16-bit signed difference accepts gaps and wrap-around but refuses repeats and older
        // frames. Expecting 65535, a counter of 1 gives 2 and is accepted, and 2 is expected next;
        // expecting 10, a counter of 9 gives -1 and is rejected.
        if (static_cast<int16_t>(counter - m_expected_counter) >= 0) {
            m_expected_counter = static_cast<uint16_t>(counter + 1);
            accepted = true;
        }
    }
    if (!accepted) {
        ++m_rejected_headers;
        Verbose("frame header rejected");
        return;
    }
    if (kind == kKindControl)
        HandleControl(payload, now);
    else if (kind == kKindOrv)
        HandleOrv(tag, payload);
}

void FarInstrument::HandleControl(const std::vector<uint8_t>& p, uint32_t now) {
    const uint8_t code = p[0];
    const uint32_t checksum = Get32(p, 10);
    // A zero checksum field means unchecked, so such a message is accepted as it is.
    if (checksum != 0 && checksum != ControlChecksum(p)) {
        m_log(std::string("bad checksum on control message ") + CodeName(code));
        return;
    }
    Reader in{p, kPayloadHeaderSize};
    switch (code) {
        case kGreet: {
            // A Greet without a token reads as 0, which matches no stored token because 0 stands
            // for none.
            const uint32_t token = in.More() ? in.U(4) : 0;
            if (m_token != 0 && token == m_token) {
                m_log("greet token " + Hex32(token) + " resumed");
                LinkUpLocked(now);
                SendAgreeLocked();
            } else {
                m_log("greet token " + Hex32(token) + " unknown, WhoAreYou as \"" + m_config.name + "\" session " +
                      std::to_string(m_config.session));
                m_token = 0;
                // Version 0 must be set before the reply, since SendFrameLocked chooses the header
                // by it; WhoAreYou therefore goes out with the marker. Both counters restart for
                // the coming negotiation.
                m_version = 0;
                m_send_counter = 0;
                m_expected_counter = 0;
                SendWhoAreYouLocked();
            }
            return;
        }
        case kNegotiate: {
            // Declarators are evaluated left to right, so the fields are read in wire order.
            const uint32_t local = in.U(4), remote = in.U(4), lost = in.U(4);
            std::vector<uint8_t> extra = in.Bytes();
            // Tested before any member changes, so a truncated message leaves the current link
            // settings alone.
            if (!in.ok) {
                m_log("incomplete Negotiate ignored");
                return;
            }
            // The version byte is optional; without it the link runs at version 0.
            const uint8_t version = in.More() ? static_cast<uint8_t>(in.U(1)) : 0;
            // The shorter time-outs and the longer allowance win. An offer of 10000, 60000 and
            // 1000 against the defaults gives 10000, 30000 and 2000.
            m_local = std::min(local, m_config.local);
            m_remote = std::min(remote, m_config.remote);
            m_lost = std::max(lost, m_config.lost);
            m_extra = std::move(extra);
            m_version = std::min(version, m_config.maxVersion);
            LinkUpLocked(now);
            // Agree carries this token to the host, so it must be set before the reply; a result
            // of 0 becomes 1 because 0 means no token.
            m_token = now ^ m_config.session;
            if (m_token == 0) m_token = 1;
            SendAgreeLocked();
            return;
        }
        case kGoodbye:
            if (m_up) LinkDownLocked("Goodbye");
            return;
        default:
            return;  // pings and the rest only keep the link alive
    }
}

void FarInstrument::HandleOrv(uint8_t tag, const std::vector<uint8_t>& p) {
    if (!m_up) {
        m_log("orv packet on index " + std::to_string(tag) + " while the link is down, dropped");
        return;
    }
    const uint32_t type = p[1];
    const uint16_t to = static_cast<uint16_t>(Get16(p, 2));
    const uint16_t from = static_cast<uint16_t>(Get16(p, 4));
    const uint16_t counter = static_cast<uint16_t>(Get16(p, 8));
    // Creates the entry on first use, so an entry alone does not mean registered; other code tests
    // the flag.
    Router& router = m_routers[tag];
    if (type & 1) {
        if (p.size() < kOrvHeader + 1 || p[kOrvHeader] != 1 || !m_config.ack) return;  // only AddToRouterTable
        // With the default base of 16, tag 1 registers as address 17.
        const uint16_t address = static_cast<uint16_t>(m_config.addressBase + tag);
        std::vector<uint8_t> body{2};
        Put16(body, address);
        body.push_back(0);
        // The body is code 2, the address and a zero byte. It is built without a checksum, leaving
        // that field 0, and a repeated request is acknowledged again.
        std::vector<uint8_t> ack = PacketLocked(1, address, 0, 0, body, false);
        ack[0] = static_cast<uint8_t>(m_config.orvVersion & 0x0F);
        SendFrameLocked(kKindOrv, tag, ack);
        if (!router.registered) {
            router.registered = true;
            m_log("index " + std::to_string(tag) + " registered address " + std::to_string(address));
        }
        return;
    }
    if (p.size() < kOrvHeader + kFiHeader || p[kOrvHeader + 1] != 1 || !m_config.answer) return;  // requests only
    // The packet's own size field can cut trailing bytes, but the reply keeps at least the 8-byte
    // FI header. For 30 bytes with size 26, bytes 14 to 25 are copied; with size 5, bytes 14 to
    // 21.
    const size_t end = std::min<size_t>(p.size(), Get16(p, 6));
    std::vector<uint8_t> reply(p.begin() + kOrvHeader,
                               p.begin() + static_cast<std::ptrdiff_t>(std::max(end, kOrvHeader + kFiHeader)));
    reply[1] = 2;  // Response: interface, message id, timeout and handler stay
    reply[6] = static_cast<uint8_t>(m_config.result);
    reply[7] = 0;
    // Numbered only over a logical connection, which the client opens by numbering.
    if (counter != 0) router.numbered.insert(to);
    const uint16_t number = counter != 0 ? NextCounterLocked(router, to) : 0;
    // The addresses are swapped: the reply goes to the requester and comes from the device it
    // asked.
    SendFrameLocked(kKindOrv, tag, PacketLocked(0, from, to, number, reply, true));
}

void FarInstrument::LinkUpLocked(uint32_t now) {
    // Refreshed even when the link is already up, so a renegotiation restarts the silence
    // time-out.
    m_last_receive = now;
    m_next_event = 0;
    if (m_up) return;
    m_up = true;
    m_log("link up (version " + std::to_string(m_version) + ", local " + std::to_string(m_local) + " remote " +
          std::to_string(m_remote) + " lost " + std::to_string(m_lost) + ")");
}

// Keeps the token, the negotiated times and the routers, so a Greet with the same token can resume
// the link. Reboot and Rename clear the token and routers themselves.
void FarInstrument::LinkDownLocked(const std::string& reason) {
    if (!m_up) return;
    m_up = false;
    m_log("link down (" + reason + ")");
}

// Builds marker or counter, then the tag and kind byte, the version and the payload, and stuffs
// the whole frame last. Only the low four bits of tag survive the shift.
void FarInstrument::SendFrameLocked(uint8_t kind, uint8_t tag, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    if (m_version <= 2) {
        frame.push_back(0x4D);
        frame.push_back(0x53);
    } else {
        Put16(frame, m_send_counter);
        ++m_send_counter;
    }
    frame.push_back(static_cast<uint8_t>((tag << 4) | kind));
    frame.push_back(m_version);
    Append(frame, payload);
    Verbose(std::string("> ") + (kind == kKindControl ? std::string("control ") + CodeName(payload[0]) : "orv") + " v" +
            std::to_string(m_version) + " tag " + std::to_string(tag) + " size " + std::to_string(payload.size()));
    m_last_send = platform::tickCount();
    m_to_host(StuffFrame(frame));
}

// The size in bytes 6 and 7 includes the header. The checksum comes last because it covers the
// size and the body.
void FarInstrument::SendControlLocked(uint8_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p(kPayloadHeaderSize, 0);
    p[0] = code;
    const uint32_t size = static_cast<uint32_t>(kPayloadHeaderSize + body.size());
    p[6] = static_cast<uint8_t>(size);
    p[7] = static_cast<uint8_t>(size >> 8);
    Append(p, body);
    const uint32_t sum = ControlChecksum(p);
    for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(sum >> (8 * i));
    SendFrameLocked(kKindControl, 0, p);
}

void FarInstrument::SendWhoAreYouLocked() {
    std::vector<uint8_t> body;
    Put32(body, m_config.session);
    Put32(body, 0);
    PutString(body, m_config.name);
    PutString(body, m_config.infoText);
    Put16(body, m_config.infoValue);
    body.push_back(m_config.maxVersion);
    SendControlLocked(kWhoAreYou, body);
}

void FarInstrument::SendAgreeLocked() {
    std::vector<uint8_t> body;
    Put32(body, m_local);
    Put32(body, m_remote);
    Put32(body, m_lost);
    Put32(body, static_cast<uint32_t>(m_extra.size()));
    Append(body, m_extra);
    Put32(body, m_token);
    SendControlLocked(kAgree, body);
}

std::vector<uint8_t> FarInstrument::PacketLocked(uint32_t type, uint16_t to, uint16_t from, uint16_t counter,
                                                 const std::vector<uint8_t>& body, bool checksum) const {
    std::vector<uint8_t> p;
    p.push_back(m_config.orvVersion);
    p.push_back(static_cast<uint8_t>(type));
    Put16(p, to);
    Put16(p, from);
    Put16(p, static_cast<uint32_t>(kOrvHeader + body.size()));
    Put16(p, counter);
    Put32(p, 0);
    Append(p, body);
    // The low nibble of the version selects the sum: 0 covers the body only, 1 adds header bytes 0
    // to 9, and higher values send 0. Bytes 10 to 13 never count, as they hold the result.
    if (checksum) {
        const uint32_t method = m_config.orvVersion & 0x0F;
        uint32_t sum = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            if (i >= kOrvHeader || (method == 1 && i < 10)) sum += p[i];
        }
        if (method > 1) sum = 0;
        for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    return p;
}

// Counts per device and skips 0, which marks an unnumbered packet: 65535 is followed by 1.
// Responses and events from one device share the sequence.
uint16_t FarInstrument::NextCounterLocked(Router& router, uint16_t device) {
    uint16_t& c = router.counters[device];
    c = static_cast<uint16_t>(c + 1);
    if (c == 0) c = 1;
    return c;
}

void FarInstrument::SendEventLocked(uint8_t index, uint8_t iface, uint8_t message,
                                    const std::vector<uint8_t>& payload) {
    Router& router = m_routers[index];
    std::vector<uint8_t> body(kFiHeader, 0);
    body[0] = iface;
    body[1] = 3;  // D-Event
    body[2] = message;
    Append(body, payload);
    const uint16_t from = m_config.eventFrom;
    // Numbered only if the client has already sent this device a numbered request; otherwise the
    // counter stays 0.
    const uint16_t counter = router.numbered.count(from) ? NextCounterLocked(router, from) : 0;
    SendFrameLocked(kKindOrv, index,
                    PacketLocked(0, static_cast<uint16_t>(m_config.addressBase + index), from, counter, body, true));
}

bool FarInstrument::SendEvent(uint8_t index, uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> g(m_lock);
    // Uses find so that asking about an unknown index does not create a router entry.
    auto it = m_routers.find(index);
    if (!m_up || it == m_routers.end() || !it->second.registered) return false;
    SendEventLocked(index, iface, message, payload);
    return true;
}

void FarInstrument::SendPacket(uint8_t tag, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> g(m_lock);
    SendFrameLocked(kKindOrv, tag, packet);
}

void FarInstrument::Reboot(uint32_t session) {
    std::lock_guard<std::mutex> g(m_lock);
    // Zero picks the next session and skips 0 on wrap-around: 0xFFFFFFFF is followed by 1.
    m_config.session = session != 0 ? session : (m_config.session + 1 == 0 ? 1 : m_config.session + 1);
    // Without a token the next Greet is answered with WhoAreYou, and with the routers gone each
    // index has to register again. No frame is sent to announce this.
    m_token = 0;
    m_routers.clear();
    LinkDownLocked("rebooted as session " + std::to_string(m_config.session));
}

void FarInstrument::Rename(const std::string& name) {
    std::lock_guard<std::mutex> g(m_lock);
    m_config.name = name;
    m_token = 0;
    m_routers.clear();
    LinkDownLocked("renamed to \"" + name + "\"");
}

void FarInstrument::SetPings(bool on) {
    std::lock_guard<std::mutex> g(m_lock);
    m_config.pings = on;
}

void FarInstrument::SetResult(uint32_t result) {
    std::lock_guard<std::mutex> g(m_lock);
    m_config.result = result;
}

void FarInstrument::SetEventInterval(uint32_t milliseconds) {
    std::lock_guard<std::mutex> g(m_lock);
    // An event already scheduled keeps its time; the new interval applies after it. Zero clears
    // the schedule at the next Poll with the link up.
    m_config.eventIntervalMs = milliseconds;
}

void FarInstrument::SetVerbose(bool on) {
    // Atomic and set without m_lock, so this can also be called from a callback.
    m_verbose = on;
}

void FarInstrument::Verbose(const std::string& line) {
    if (m_verbose) m_log(line);
}

bool FarInstrument::LinkUp() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_up;
}

uint32_t FarInstrument::Session() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_config.session;
}

std::string FarInstrument::Name() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_config.name;
}

std::string FarInstrument::Routers() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::ostringstream out;
    // A set keeps the indexes in ascending order and lists a registered one below 7 only once.
    std::set<uint8_t> shown;
    for (uint8_t i = 0; i < kIndexes; ++i) shown.insert(i);
    for (const auto& [index, router] : m_routers)
        if (router.registered) shown.insert(index);
    const char* sep = "";
    for (uint8_t i : shown) {
        auto it = m_routers.find(i);
        out << sep << unsigned{i} << "=";
        if (it != m_routers.end() && it->second.registered)
            out << m_config.addressBase + i;
        else
            out << "-";
        sep = " ";
    }
    return out.str();
}

std::string FarInstrument::Status() const {
    std::lock_guard<std::mutex> g(m_lock);
    const FrameParser::Counts& c = m_parser.Stats();
    std::ostringstream out;
    out << "link=" << (m_up ? "up" : "down") << " version=" << unsigned{m_version} << " name=" << m_config.name
        << " session=" << m_config.session << " token=" << Hex32(m_token) << " frames=" << c.frames
        << " skipped=" << c.skippedBytes << " cut=" << (c.cutHeaders + c.cutPayloads)
        << " rejected=" << m_rejected_headers;
    return out.str();
}

}  // namespace radiosim
