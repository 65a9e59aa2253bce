/*
 * Speaks to the instrument directly, in frames over TCP and in bare packets over UDP. Connect has
 * to succeed before the other TCP calls, since it creates the FrameSocket they share and stores
 * the address from the registration. Those calls send packets the caller has already built, and
 * NextOrv picks the answers out of the incoming frames. What it points to lies in the
 * FrameSocket's buffer and lasts until the next read.
 */
#include "RawClient.h"

#include <cstring>

namespace benchsupport {
namespace {
constexpr uint8_t kWhoAreYou = 1, kNegotiate = 3, kAgree = 4;
}

std::vector<uint8_t> FiRequest(uint8_t handler, uint32_t payloadBytes) {
    std::vector<uint8_t> m(kFiHeader + payloadBytes, 0x5A);
    const uint8_t head[kFiHeader] = {7, 1, 3, 5, 0, handler, 0, 0};
    std::memcpy(m.data(), head, kFiHeader);
    return m;
}

bool RawTcpClient::Connect(uint16_t port) {
    using namespace platform;
    const SocketHandle s = createSocket(AddressFamily::IPv4, SocketType::Stream);
    if (s == kInvalidSocket) return false;
    if (connectSocket(s, SocketAddress::ipv4(0x7F000001u, port)) != 0) {
        closeSocket(s);
        // Until the FrameSocket below takes the socket over, each failure has to close it by hand.
        return false;
    }
    setNoDelay(s, true);
    m_link = std::make_unique<FrameSocket>(s);
    const uint8_t* header = nullptr;
    const uint8_t* p = nullptr;
    uint32_t size = 0;
    for (;;) {  // greeting: WhoAreYou in, Negotiate out, Agree in
        if (!m_link->Next(&header, &p, &size)) return false;
        if ((header[2] & 0x0F) != kKindControl) continue;
        if (p[0] == kWhoAreYou) {
            // The offer is the last byte of the body: 2 is taken as 2, 5 is capped at 3, and no
            // body counts as 0. The version is set before the reply, so Negotiate itself is
            // already framed with it.
            const uint8_t offered = size > kOrvHeader ? p[size - 1] : 0;
            m_link->SetVersion(offered < kCountedVersion ? offered : kCountedVersion);
            std::vector<uint8_t> body = TimeoutsBody(30000, 30000, 2000);
            body.push_back(kCountedVersion);
            if (!m_link->SendControl(kNegotiate, body)) return false;
        } else if (p[0] == kAgree) {
            break;
        }
    }
    const uint8_t add[4] = {1, 0, 0, 0};
    std::vector<uint8_t> packet = MakePacket(1, 0, 0, add, sizeof add);
    // Must follow MakePacket, which has just written its sum into these four bytes.
    Put32(&packet[10], 0);
    if (!m_link->Send(kKindOrv, packet.data()) || !NextOrv(&p, &size) || size < kOrvHeader + 3 || p[kOrvHeader] != 2)
        return false;
    m_address = Get16(p + kOrvHeader + 1);
    return true;
}

bool RawTcpClient::NextOrv(const uint8_t** payload, uint32_t* size) {
    const uint8_t* header = nullptr;
    while (m_link->Next(&header, payload, size))
        if ((header[2] & 0x0F) == kKindOrv) return true;
    return false;
}

// The packet must hold its own length at offset 6, because Send goes by that and not by the
// vector's size. A result of 0 can only mean failure, as Next rejects anything shorter than a
// header.
uint32_t RawTcpClient::RoundTrip(const std::vector<uint8_t>& packet) {
    const uint8_t* p = nullptr;
    uint32_t size = 0;
    if (!m_link->Send(kKindOrv, packet.data()) || !NextOrv(&p, &size)) return 0;
    return size;
}

// Keeps a sliding window. With depth 4 and total 10, four go out at once, each of the next six
// answers releases one more, and the last four answers are only read. Answers are counted, not
// matched to requests.
uint64_t RawTcpClient::Pipelined(const std::vector<uint8_t>& packet, uint32_t depth, uint64_t total) {
    const uint8_t* p = nullptr;
    uint32_t size = 0;
    uint64_t sent = 0, answered = 0;
    for (; sent < depth && sent < total; ++sent)
        if (!m_link->Send(kKindOrv, packet.data())) return answered;
    while (answered < sent && NextOrv(&p, &size)) {
        ++answered;
        if (sent < total) {
            if (!m_link->Send(kKindOrv, packet.data())) break;
            ++sent;
        }
    }
    return answered;
}

uint64_t RawTcpClient::ReadEvents(uint64_t count) {
    const uint8_t* p = nullptr;
    uint32_t size = 0;
    uint64_t got = 0;
    while (got < count && NextOrv(&p, &size))
        if (size >= kOrvHeader + kFiHeader && p[kOrvHeader + 1] == 3) ++got;
    return got;
}

void RawTcpClient::Close() {
    m_link.reset();
}

bool RawUdpClient::Open(uint16_t port) {
    using namespace platform;
    m_socket = createSocket(AddressFamily::IPv4, SocketType::Datagram);
    if (m_socket == kInvalidSocket || bindSocket(m_socket, SocketAddress::ipv4(0x7F000001u, 0)) != 0) return false;
    m_to = SocketAddress::ipv4(0x7F000001u, port);
    return true;
}

uint32_t RawUdpClient::RoundTrip(const std::vector<uint8_t>& packet) {
    if (platform::sendToSocket(m_socket, packet.data(), static_cast<int>(packet.size()), m_to) !=
        static_cast<int>(packet.size()))
        return 0;
    platform::SocketAddress from;
    // One datagram is one packet, with no frame header, and the 64 KiB buffer holds the largest
    // that UDP can carry.
    const int r = platform::recvFromSocket(m_socket, m_in.data(), static_cast<int>(m_in.size()), &from);
    return r > 0 ? static_cast<uint32_t>(r) : 0;
}

RawUdpClient::~RawUdpClient() {
    if (m_socket != platform::kInvalidSocket) platform::closeSocket(m_socket);
}

}  // namespace benchsupport
