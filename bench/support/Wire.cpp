/*
 * Builds checksummed packets and carries them in frames over a stream socket. Incoming bytes
 * gather in one buffer, from which Next hands out views instead of copies. Outgoing frames are
 * built in m_out and written from there, so frames put aside by Hold leave ahead of those a later
 * Send adds. The send lock covers the output side alone; the read buffer has no lock, so Next and
 * HasWholeFrame belong to one thread at a time.
 */
#include "Wire.h"

#include <cstring>
#include <string>

#include "platform/Clock.h"

namespace benchsupport {

// Skips bytes 10 to 13, where the sum itself goes, so their old content doesn't matter. A packet
// with type 4, to 1, from 0 and two payload bytes of 0x5A has size 16 and sums to 1+4+1+16+180 =
// 202, stored as CA 00 00 00.
void SealPacket(uint8_t* packet, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 10 && i < size; ++i) sum += packet[i];
    for (uint32_t i = kOrvHeader; i < size; ++i) sum += packet[i];
    Put32(packet + 10, sum);
}

// The size field has 16 bits, so length may be at most 65521. Sealing comes last because the sum
// covers the fields set before it.
std::vector<uint8_t> MakePacket(uint32_t type, uint16_t to, uint16_t from, const uint8_t* payload, uint32_t length) {
    std::vector<uint8_t> p(kOrvHeader + length, 0);
    p[0] = 1;
    p[1] = static_cast<uint8_t>(type);
    Put16(&p[2], to);
    Put16(&p[4], from);
    Put16(&p[6], static_cast<uint16_t>(p.size()));
    if (length != 0) std::memcpy(&p[kOrvHeader], payload, length);
    SealPacket(p.data(), static_cast<uint32_t>(p.size()));
    return p;
}

// Takes over the socket, which the destructor closes. The last-send time starts at creation, not
// at zero.
FrameSocket::FrameSocket(platform::SocketHandle s, uint32_t inSize)
    : m_socket(s), m_in(new uint8_t[inSize]), m_in_size(inSize) {
    m_last_send = platform::tickCount();
}

FrameSocket::~FrameSocket() {
    platform::closeSocket(m_socket);
}

// Leaves the handle open until destruction, so a thread still inside Next keeps a valid one.
void FrameSocket::Shutdown() {
    platform::shutdownSocket(m_socket, platform::ShutdownHow::Both);
}

// Makes at least need unread bytes available. Bytes received before a time-out stay in the buffer,
// and the next call carries on from them.
bool FrameSocket::Fill(uint32_t need, bool* timedOut) {
    if (m_in_end - m_in_begin >= need) return true;
    // Moving the unread bytes to the front frees the whole tail, but invalidates the pointers Next
    // gave out.
    if (m_in_begin != 0) {
        std::memmove(m_in.get(), m_in.get() + m_in_begin, m_in_end - m_in_begin);
        m_in_end -= m_in_begin;
        m_in_begin = 0;
    }
    while (m_in_end < need) {
        const int r = platform::recvSocket(m_socket, m_in.get() + m_in_end, static_cast<int>(m_in_size - m_in_end));
        if (r > 0) {
            m_in_end += static_cast<uint32_t>(r);
            continue;
        }
        // A result of 0 is the end of the stream, not a time-out, and leaves timedOut as it was.
        if (r < 0 && timedOut != nullptr) {
            const int32_t e = platform::lastSocketError();
            if (e == platform::kWsaETimedOut || e == platform::kWsaEWouldBlock) {
                *timedOut = true;
                return false;
            }
        }
        return false;
    }
    return true;
}

bool FrameSocket::Next(const uint8_t** header, const uint8_t** payload, uint32_t* size, bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    if (!Fill(kFrameHeader + kOrvHeader, timedOut)) return false;
    const uint32_t n = Get16(m_in.get() + m_in_begin + kFrameHeader + 6);
    if (n < kOrvHeader) return false;  // a broken stream: nothing to resynchronise on
    // A frame cut by a time-out is finished without one; the rest is on its way.
    while (!Fill(kFrameHeader + n, timedOut)) {
        if (timedOut == nullptr || !*timedOut) return false;
        *timedOut = false;
    }
    *header = m_in.get() + m_in_begin;
    *payload = *header + kFrameHeader;
    *size = n;
    // Consumed only now, so a time-out while waiting for the headers loses nothing.
    m_in_begin += kFrameHeader + n;
    return true;
}

void FrameSocket::SetVersion(uint8_t version) {
    std::lock_guard<std::mutex> g(m_send_lock);
    m_version = version;
    // Numbering restarts with the version; frames already held keep the header they were built
    // with.
    m_counter = 0;
}

uint32_t FrameSocket::LastSendTick() const {
    std::lock_guard<std::mutex> g(m_send_lock);
    return m_last_send;
}

bool FrameSocket::Send(uint8_t kind, const uint8_t* payload) {
    return SendBatch(kind, payload, 1);
}

bool FrameSocket::SendBatch(uint8_t kind, const uint8_t* payload, uint32_t count) {
    std::lock_guard<std::mutex> g(m_send_lock);
    AppendLocked(kind, payload, count);
    return WriteOutLocked();
}

bool FrameSocket::HasWholeFrame() const {
    const uint32_t have = m_in_end - m_in_begin;
    if (have < kFrameHeader + kOrvHeader) return false;
    return have >= kFrameHeader + Get16(m_in.get() + m_in_begin + kFrameHeader + 6);
}

void FrameSocket::Hold(uint8_t kind, const uint8_t* payload) {
    std::lock_guard<std::mutex> g(m_send_lock);
    AppendLocked(kind, payload, 1);
}

bool FrameSocket::Flush() {
    std::lock_guard<std::mutex> g(m_send_lock);
    return WriteOutLocked();
}

// The caller holds m_send_lock, which keeps counter order equal to byte order. Three 16-byte
// packets take 60 bytes; from counter 65535 they are numbered 65535, 0, 1.
void FrameSocket::AppendLocked(uint8_t kind, const uint8_t* payload, uint32_t count) {
    const uint32_t n = Get16(payload + 6);
    const size_t at = m_out.size();
    m_out.resize(at + static_cast<size_t>(count) * (kFrameHeader + n));
    uint8_t* p = m_out.data() + at;
    for (uint32_t i = 0; i < count; ++i) {
        if (m_version >= kCountedVersion) {
            Put16(p, m_counter);
            m_counter = static_cast<uint16_t>(m_counter + 1);
        } else {
            p[0] = 0x4D;
            p[1] = 0x53;
        }
        p[2] = kind;
        p[3] = m_version;
        std::memcpy(p + kFrameHeader, payload, n);
        p += kFrameHeader + n;
    }
}

// A send may take only part of the buffer, hence the loop. The buffer is emptied on failure too,
// so a failed write can't be retried by another Flush.
bool FrameSocket::WriteOutLocked() {
    if (m_out.empty()) return true;
    for (size_t sent = 0; sent < m_out.size();) {
        const int r = platform::sendSocket(m_socket, m_out.data() + sent, static_cast<int>(m_out.size() - sent));
        if (r <= 0) {
            m_out.clear();
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    m_out.clear();
    m_last_send = platform::tickCount();
    return true;
}

bool FrameSocket::SendControl(uint8_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p(kOrvHeader + body.size(), 0);
    p[0] = code;
    Put16(&p[6], static_cast<uint16_t>(p.size()));
    if (!body.empty()) std::memcpy(&p[kOrvHeader], body.data(), body.size());
    SealPacket(p.data(), static_cast<uint32_t>(p.size()));  // the control checksum is method 1 too
    return Send(kKindControl, p.data());
}

namespace {
void Append32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendText(std::vector<uint8_t>& b, const std::string& s) {
    Append32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
}  // namespace

// Little-endian fields, each text preceded by its 32-bit length: 19 bytes plus the texts, so "ab"
// and "x" give 22.
std::vector<uint8_t> WhoAreYouBody(uint32_t session, const std::string& name, const std::string& infoText,
                                   uint16_t infoValue, uint8_t version) {
    std::vector<uint8_t> b;
    Append32(b, session);
    Append32(b, 0);
    AppendText(b, name);
    AppendText(b, infoText);
    b.push_back(static_cast<uint8_t>(infoValue));
    b.push_back(static_cast<uint8_t>(infoValue >> 8));
    b.push_back(version);
    return b;
}

std::vector<uint8_t> TimeoutsBody(uint32_t local, uint32_t remote, uint32_t lost) {
    std::vector<uint8_t> b;
    Append32(b, local);
    Append32(b, remote);
    Append32(b, lost);
    Append32(b, 0);  // no extra bytes
    return b;
}

}  // namespace benchsupport
