#pragma once
// The UDP link layer: its thread "UdpIpClient" makes a socket, builds a UdpIpLink on it
// (up at once) and watches it. A link that ends by itself is replaced by a new socket and
// link, at once when the old one lived a while, else after a second, so that a socket
// that keeps failing is not retried in a tight loop.
//
// The remote end is a dotted IPv4 address and a decimal port; host names are not looked
// up (a name gives 255.255.255.255, where nothing can be sent).
//
// Threads: as IpClientImpl. A datagram link has no greeting, so the server info stays
// empty.
#include <cstdint>
#include <memory>
#include <string>

#include "link/IpClientImpl.h"
#include "platform/Socket.h"

namespace OrvStack {

class UdpIpLink;

class UdpIpClientImpl : public IpClientImpl {
public:
    static constexpr uint32_t kUpLimitMs = 3000;
    static constexpr uint32_t kRebuildBackoffMs = 1000;

    // Throws when the socket library cannot start or the port text holds no number
    // (std::invalid_argument) or one outside 32 bits (std::out_of_range).
    UdpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                    NetworkQueuePtr network);
    ~UdpIpClientImpl() override;

    // The port as the C library's stoi reads it (leading blanks, a sign, digits up to the
    // first other character), cut to its low 16 bits.
    static uint16_t ParsePort(const std::string& text);
    const platform::SocketAddress& GetRemote() const { return m_address; }

protected:
    uint32_t ThreadMethod() override;
    platform::AddressFamily SocketFamily() const override { return platform::AddressFamily::IPv4; }
    platform::SocketType SocketKind() const override { return platform::SocketType::Datagram; }

private:
    // One pass: a socket and a link run until it ends, or the link that parked; true when
    // the link parked (again).
    bool RunPass();
    void EndPass() override;
    void DropLink() override;

    platform::SocketAddress m_address;
    platform::SocketHandle m_socket = platform::kInvalidSocket;  // client thread only
    // The client thread's, kept across the threads of a parked link.
    std::unique_ptr<UdpIpLink> m_link;
    uint32_t m_started = 0;
};

}  // namespace OrvStack
