// The whole receiving side of a TCP connection: the bytes the instrument sends once the
// greeting is done (the fuzzer's Agree brings the link up) go through the link's frame
// reader, read in pieces of varying size, the ORV layer (router acknowledgement, checksum,
// counters, connections), the FI layer (responses without a waiter, events, requests it
// answers with an error) and the client up to the host's callbacks. What the client sends
// back is dropped. The end of the input ends the link.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "StackSupport.h"
#include "link/MonitoringMessages.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"
#include "serialization/TopStream.h"

namespace {

class InputLink final : public OrvStack::TcpIpLink {
public:
    InputLink(platform::SocketHandle s, OrvStack::NetworkQueuePtr network, std::vector<uint8_t> stream)
        : TcpIpLink(nullptr, s, std::move(network), nullptr, kCallingSide), m_stream(std::move(stream)) {}
    ~InputLink() override { Stop(); }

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
        // Pieces of 1 to 97 bytes, so that frames straddle reads.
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

// Agree at version 0 with no time-outs (no pings unless the input asks for them).
std::vector<uint8_t> AgreeFrame() {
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
platform::SocketHandle IdleSocket() {
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    platform::listenSocket(s, 1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (fuzz::QuietConsole(), platform::socketStartup() == 0);
    if (!started) return 0;
    std::vector<uint8_t> stream = AgreeFrame();
    stream.insert(stream.end(), data, data + size);
    const platform::SocketHandle s = IdleSocket();
    if (s == platform::kInvalidSocket) return 0;
    fuzz::HostStack host;
    InputLink link(s, host.Network(), std::move(stream));
    link.Run();
    host.Drain();
    return 0;
}
