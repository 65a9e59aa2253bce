#pragma once
// The calling side of a TCP link fed from a fuzzer's input instead of a socket, for the
// targets that start at the stream link: the link's own frame reader takes the bytes in
// pieces of varying size, so that frames straddle reads; what the link writes is dropped;
// the end of the input ends the link.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "wire/MonitoringMessages.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"
#include "serialization/TopStream.h"

namespace fuzz {

class StreamInputLink final : public OrvStack::TcpIpLink {
public:
    StreamInputLink(platform::SocketHandle s, OrvStack::NetworkQueuePtr network, std::vector<uint8_t> stream)
        : TcpIpLink(nullptr, s, std::move(network), nullptr, kCallingSide), m_stream(std::move(stream)) {}
    ~StreamInputLink() override { Stop(); }

    // The receive thread's work on this thread.
    void Run() {
        SetRunning(1);
        ReceiveThreadBody();
    }

    int32_t SendData(const uint8_t*, uint32_t length, bool) override { return static_cast<int32_t>(length); }
    bool SendFrame(const uint8_t*, const uint8_t*, uint32_t) override { return true; }
    int32_t SendFrameNow(const uint8_t*, const uint8_t*, uint32_t size) override {
        return static_cast<int32_t>(OrvProtocol::TcpHeader::kSize + size);
    }

protected:
    int ReadSome(platform::SocketHandle, uint8_t* buffer, uint32_t capacity) override {
        if (m_pos >= m_stream.size()) {
            platform::setLastSocketError(platform::kWsaEConnReset);
            return -1;
        }
        // Pieces of 1 to 97 bytes.
        size_t n = 1 + (m_pos * 13 + m_stream.size()) % 97;
        if (n > capacity) n = capacity;
        if (n > m_stream.size() - m_pos) n = m_stream.size() - m_pos;
        std::memcpy(buffer, m_stream.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }

private:
    std::vector<uint8_t> m_stream;
    size_t m_pos = 0;
};

// Agree at version 0 with no time-outs (no ping thread unless the input asks for one):
// what brings the link up before the input.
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

// A socket the link may own and shut down without complaint; it carries nothing.
inline platform::SocketHandle IdleStreamSocket() {
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    platform::listenSocket(s, 1);
    return s;
}

}  // namespace fuzz
