#pragma once
// The datagram link on a UDP socket: every package leaves as one datagram to the remote
// address, and only datagrams from that address (the same IPv4 address and port) are
// taken as packages; the ORV checksum is the only check on their content. A new socket is
// connected to the remote address, so that the system sends without looking the address up
// each time and drops datagrams from anyone else itself; a socket that cannot be connected
// (on Windows none is) sends to the address and checks every sender.
//
// Threads: as MonitoredLinkUdp. SendData runs under the link's send lock; Receive and
// GetNextMessageFrame on the receive thread only.
#include <atomic>
#include <cstdint>

#include "link/MonitoredLinkUdp.h"
#include "platform/Socket.h"

namespace OrvStack {

class UdpIpLink : public MonitoredLinkUdp {
public:
    // Win32 ioctlsocket commands understood by IoControl.
    static constexpr uint32_t kFionbio = 0x8004667Eu;
    static constexpr uint32_t kFionread = 0x4004667Fu;
    // The longest a datagram waits for room in the socket's buffer.
    static constexpr uint32_t kSendBoundMs = 1000;

    // The link owns the socket from here on.
    UdpIpLink(HandleTraceCallback* traceHandler, platform::SocketHandle socket, const platform::SocketAddress& remote,
              NetworkQueuePtr network, LinkCallback* owner, uint32_t side);
    ~UdpIpLink() override;

    bool GetNextMessageFrame(TopStream& data) override;
    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override;
    int32_t SendDataNow(const uint8_t* bytes, uint32_t length) override;
    uint32_t GetLastErrorCode() override;
    void CloseConnection() override;
    void Close() override;
    int32_t IoControl(uint32_t command, uint32_t* argument) override;

    const platform::SocketAddress& GetRemote() const { return m_remote; }

    // One datagram from the remote address: its length, 0 when nothing usable came this
    // time, -1 when the link must end.
    using MonitoredLinkUdp::Receive;
    int32_t Receive(uint8_t* buffer, uint32_t capacity);

protected:
    bool ReadsForWaiters() const override { return true; }
    int32_t ReceiveNow(TopStream& data, uint32_t waitMs) override;
    void OnIdleReads(uint32_t idleMs) override;
    platform::SocketHandle ParkedSocket() const override { return m_socket.load(); }
    bool TakeIdleRead() override {
        const bool idle = m_read_idle;
        m_read_idle = false;
        return idle;
    }

private:
    // Connects a socket without a port of its own to the remote; true when it is.
    static bool ConnectToRemote(platform::SocketHandle socket, const platform::SocketAddress& remote);
    // One datagram to the remote, waiting at most kSendBoundMs for room, or not at all
    // (now); as the platform's datagram sends, kWsaEWouldBlock when there was none.
    int SendDatagram(platform::SocketHandle s, const uint8_t* bytes, uint32_t length, bool now);

    // The socket the link works on; none once the connection is closed. The descriptor
    // itself stays open (in m_owned) until the receive thread has ended, so that no other
    // socket can get its number while a thread may still use it.
    std::atomic<platform::SocketHandle> m_socket;
    const platform::SocketAddress m_remote;
    std::atomic<uint8_t> m_closing{0};
    const platform::SocketHandle m_owned;
    // The socket is connected to the remote: the system filters the senders.
    const bool m_peer_only;
    bool m_read_idle = false;  // the reader's
};

}  // namespace OrvStack
