// The whole receiving side of a UDP connection: the input is a run of datagrams from the
// instrument, each a 16-bit little-endian length and that many bytes (a length beyond the
// input takes what is left). They go through the datagram link, the ORV layer, the FI
// layer and the client up to the host's callbacks; an empty datagram ends the link, as the
// instrument's would, and so does the end of the input. What the client sends is dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "StackSupport.h"
#include "link/UdpIpLink.h"
#include "platform/Socket.h"
#include "serialization/TopStream.h"

namespace {

class InputLink final : public OrvStack::UdpIpLink {
public:
    InputLink(platform::SocketHandle s, OrvStack::NetworkQueuePtr network, const uint8_t* data, size_t size)
        : UdpIpLink(nullptr, s, platform::SocketAddress::ipv4(0x7F000001, 5555), std::move(network), nullptr,
                    kCallingSide),
          m_data(data),
          m_size(size) {}
    ~InputLink() override { Stop(); }

    // The next datagram in place of the socket's.
    bool GetNextMessageFrame(TopStream& frame) override {
        if (m_pos + 2 > m_size) return false;
        size_t n = m_data[m_pos] | (m_data[m_pos + 1] << 8);
        m_pos += 2;
        if (n > m_size - m_pos) n = m_size - m_pos;
        if (n == 0) return false;
        if (n > frame.GetCapacity()) n = frame.GetCapacity();  // the rest of a longer one is lost
        frame.SetPos(0);
        std::memcpy(frame.GetBuffer(), m_data + m_pos, n);
        frame.SetUsedSize(static_cast<uint32_t>(n));
        m_pos += n;
        TouchLastReceive();
        return true;
    }
    int32_t SendData(const uint8_t*, uint32_t length, bool) override { return static_cast<int32_t>(length); }
    int32_t SendDataNow(const uint8_t*, uint32_t length) override { return static_cast<int32_t>(length); }

protected:
    // Callers waiting for a response do not read: there are none, and no socket to read.
    bool ReadsForWaiters() const override { return false; }

private:
    const uint8_t* const m_data;
    const size_t m_size;
    size_t m_pos = 0;
};

platform::SocketHandle IdleSocket() {
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (fuzz::QuietConsole(), platform::socketStartup() == 0);
    if (!started) return 0;
    const platform::SocketHandle s = IdleSocket();
    if (s == platform::kInvalidSocket) return 0;
    fuzz::HostStack host;
    InputLink link(s, host.Network(), data, size);
    link.RunHere();
    host.Drain();
    return 0;
}
