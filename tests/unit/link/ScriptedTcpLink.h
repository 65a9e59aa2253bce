#pragma once
// A TCP link that reads a prepared byte stream instead of its socket, in pieces of at most
// a given size, and runs its receive loop on the test's thread; and the frames to script
// it with.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "wire/MonitoringMessages.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"

namespace linktest {

// A frame of version 0 and kind 4 whose size field says size; the payload bytes after
// the 14-byte header count up from seed. A size below 14 still carries the header.
inline std::vector<uint8_t> OrvFrame(uint16_t size, uint8_t seed) {
    const uint32_t payload = std::max<uint32_t>(size, 14);
    std::vector<uint8_t> frame(4 + payload);
    frame[0] = 0x4D;
    frame[1] = 0x53;
    frame[2] = 0x04;
    for (uint32_t i = 0; i < payload; ++i) frame[4 + i] = static_cast<uint8_t>(seed + i);
    frame[4 + 6] = static_cast<uint8_t>(size);
    frame[4 + 7] = static_cast<uint8_t>(size >> 8);
    return frame;
}

inline std::vector<uint8_t> AgreeFrame() {
    TopStream s(256);
    OrvProtocol::MonitoredAgree agree;
    agree.token = 0x5A5A;
    OrvProtocol::BuildControlMessage(s, OrvProtocol::MonitorCode::Agree, &agree);
    std::vector<uint8_t> frame(4 + s.GetUsedSize());
    const uint8_t lead[4] = {0x4D, 0x53, 0x01, 0x00};
    std::memcpy(frame.data(), lead, 4);
    std::memcpy(frame.data() + 4, s.GetBuffer(), s.GetUsedSize());
    return frame;
}

// A socket the link may own and shut down; it carries nothing.
inline platform::SocketHandle IdleSocket() {
    platform::socketStartup();
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    platform::listenSocket(s, 1);
    return s;
}

// Reads from a prepared byte stream in pieces of at most piece bytes; its end is a reset.
class ScriptedTcpLink : public OrvStack::TcpIpLink {
public:
    ScriptedTcpLink(OrvStack::NetworkQueuePtr network, std::vector<uint8_t> bytes, size_t piece)
        : TcpIpLink(nullptr, IdleSocket(), std::move(network), nullptr, kCallingSide),
          m_bytes(std::move(bytes)),
          m_piece(piece) {}
    ~ScriptedTcpLink() override { Stop(); }

    // The receive thread's work on this thread, until the bytes run out.
    void Run() {
        SetRunning(1);
        ReceiveThreadBody();
    }
    bool SendFrame(const uint8_t*, const uint8_t*, uint32_t) override { return true; }
    int reads = 0;
    // The first read brings at most this much (0: a piece), and the second waits for this
    // first (a test lets what the first read set off settle).
    size_t firstPiece = 0;
    std::function<void()> beforeSecondRead;

protected:
    int ReadSome(platform::SocketHandle, uint8_t* buffer, uint32_t capacity) override {
        if (m_pos >= m_bytes.size()) {
            platform::setLastSocketError(platform::kWsaEConnReset);
            return -1;
        }
        if (reads == 1 && beforeSecondRead) beforeSecondRead();
        const size_t piece = reads == 0 && firstPiece != 0 ? firstPiece : m_piece;
        const size_t n = std::min({piece, static_cast<size_t>(capacity), m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        ++reads;
        return static_cast<int>(n);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_piece;
    size_t m_pos = 0;
};

}  // namespace linktest
