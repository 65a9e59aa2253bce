#include "link/UdpIpLink.h"

#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Threads.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

constexpr uint32_t kRetrySleepMs = 30;
constexpr const char* kSide = "Client";

}  // namespace

UdpIpLink::UdpIpLink(HandleTraceCallback* traceHandler, platform::SocketHandle socket,
                     const platform::SocketAddress& remote, NetworkQueuePtr network, LinkCallback* owner, uint32_t side)
    : MonitoredLinkUdp(L"UdpIpLink", traceHandler, std::move(network), owner, side, 0, 255, 0),
      m_socket(socket),
      m_remote(remote),
      m_owned(socket),
      m_peer_only(ConnectToRemote(socket, remote)) {
    if (socket == platform::kInvalidSocket) throw std::runtime_error("UdpIpLink::UdpIpLink() link_socket is invalid.");
}

bool UdpIpLink::ConnectToRemote(platform::SocketHandle socket, const platform::SocketAddress& remote) {
    // A socket given with a port of its own may hold datagrams from anyone already; one that
    // cannot be connected (a broadcast address, or a system that keeps datagram sockets
    // unconnected) still reaches the remote with each send.
    if (socket == platform::kInvalidSocket || platform::localPort(socket) != 0) return false;
    return platform::connectDatagramSocket(socket, remote) == 0;
}

int UdpIpLink::SendDatagram(platform::SocketHandle s, const uint8_t* bytes, uint32_t length, bool now) {
    const int size = static_cast<int>(length);
    if (!m_peer_only)
        return now ? platform::sendToSocketNow(s, bytes, size, m_remote, kSendBoundMs)
                   : platform::sendToSocketWithin(s, bytes, size, m_remote, kSendBoundMs);
    // The socket knows its peer: no address to look up with every datagram.
    const auto send = [&] {
        return now ? platform::sendSocketGatherNow(s, bytes, size, nullptr, 0, kSendBoundMs)
                   : platform::sendSocketGatherWithin(s, bytes, size, nullptr, 0, kSendBoundMs);
    };
    int n = send();
    // The refusal of an earlier datagram, reported instead of sending this one: this one
    // has not gone yet.
    if (n < 0 && platform::lastSocketError() == platform::kWsaEConnReset) n = send();
    // No room within the bound: as the unconnected sends say it.
    if (n < 0 && platform::lastSocketError() == platform::kWsaETimedOut)
        platform::setLastSocketError(platform::kWsaEWouldBlock);
    return n;
}

UdpIpLink::~UdpIpLink() {
    m_closing.store(1);
    Stop();
    CloseConnection();
    platform::closeSocket(m_owned);
}

int32_t UdpIpLink::SendData(const uint8_t* bytes, uint32_t length, bool) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) {
        platform::setLastSocketError(platform::kWsaENotSock);
        return -1;
    }
    // Bounded: a datagram that finds no room for this long is dropped like a lost one
    // rather than holding the sending thread.
    const int n = SendDatagram(s, bytes, length, false);
    if (n >= 0) return n;
    const int32_t error = platform::lastSocketError();
    // A full buffer or an earlier datagram refused by the other host: this one counts as
    // gone, as a datagram may be lost anyway.
    if (error == platform::kWsaEWouldBlock || error == platform::kWsaEConnReset) return static_cast<int32_t>(length);
    runtime::ConsoleLine(L"%S, 0x%08x, sendto (udp) failed!!! GetLastError: %d\r\n", "OrvStack::UdpIpLink::SendData",
                         Address(), error);
    platform::setLastSocketError(error);
    return -1;
}

int32_t UdpIpLink::SendDataNow(const uint8_t* bytes, uint32_t length) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) {
        platform::setLastSocketError(platform::kWsaENotSock);
        return -1;
    }
    const int n = SendDatagram(s, bytes, length, true);
    if (n > 0) return n;
    const int32_t error = platform::lastSocketError();
    if (n == 0 || error == platform::kWsaEWouldBlock) return 0;  // the queue waits for room
    // As SendData: a datagram refused by the other host counts as gone.
    if (error == platform::kWsaEConnReset) return static_cast<int32_t>(length);
    runtime::ConsoleLine(L"%S, 0x%08x, sendto (udp) failed!!! GetLastError: %d\r\n", "OrvStack::UdpIpLink::SendDataNow",
                         Address(), error);
    platform::setLastSocketError(error);
    return -1;
}

void UdpIpLink::OnIdleReads(uint32_t idleMs) {
    const platform::SocketHandle s = m_socket.load();
    if (s != platform::kInvalidSocket && platform::setIdleReadLimit(s, idleMs) != 0)
        m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, reads without an idle limit: %d",
                      FunctionName("OnIdleReads"), Address(), GetLastErrorCode());
}

uint32_t UdpIpLink::GetLastErrorCode() {
    return static_cast<uint32_t>(platform::lastSocketError());
}

int32_t UdpIpLink::Receive(uint8_t* buffer, uint32_t capacity) {
    static const char* const kFunction = "OrvStack::UdpIpLink::Receive";
    for (;;) {
        const platform::SocketHandle s = m_socket.load();
        if (s == platform::kInvalidSocket) {
            // Our own close is not news.
            if (IsRunning() && m_closing.load() == 0)
                m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, No UDP socket, terminating thread...",
                              kFunction, Address());
            return -1;
        }
        platform::SocketAddress from;
        const int n = m_peer_only ? platform::recvSocket(s, buffer, static_cast<int>(capacity))
                                  : platform::recvFromSocket(s, buffer, static_cast<int>(capacity), &from);
        if (m_socket.load() == platform::kInvalidSocket) return -1;  // closed while we waited
        if (n >= 0) {
            // Only the remote end speaks for this link: anything else is dropped, and a
            // stranger's empty datagram does not end it.
            if (!m_peer_only && !from.sameEndpoint(m_remote)) continue;
            return n > 0 ? n : -1;
        }
        const int32_t error = platform::lastSocketError();
        switch (error) {
            case platform::kWsaEIntr:
                return -1;
            case platform::kWsaEInval:  // no local port until the first send
                return 0;
            case platform::kWsaETimedOut:  // nothing for the idle read limit
                m_read_idle = true;
                return 0;
            case platform::kWsaEWouldBlock:
            case platform::kWsaEConnReset:  // an earlier datagram was refused
                platform::sleepMs(kRetrySleepMs);
                return 0;
            default:
                m_trace.Trace(kTraceId, kNoticeLevel, kEcho, "%s: returned an errorcode: %d for 0x%08x", kFunction,
                              error, Address());
                return -1;
        }
    }
}

bool UdpIpLink::GetNextMessageFrame(TopStream& data) {
    data.SetPos(0);
    const int32_t n = Receive(data.GetBuffer(), data.GetCapacity());
    if (n < 0) return false;
    TouchLastReceive();
    data.SetUsedSize(static_cast<uint32_t>(n));
    return true;
}

int32_t UdpIpLink::ReceiveNow(TopStream& data, uint32_t waitMs) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) return -1;
    platform::SocketAddress from;
    data.SetPos(0);
    const int capacity = static_cast<int>(data.GetCapacity());
    int n = 0;
    if (m_peer_only) {
        n = platform::recvSocketWithin(s, data.GetBuffer(), capacity, waitMs);
    } else {
        const int ready = platform::waitReadable(s, waitMs);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
        n = platform::recvFromSocketNow(s, data.GetBuffer(), capacity, &from);
    }
    if (m_socket.load() == platform::kInvalidSocket) return -1;  // closed meanwhile
    if (n < 0) {
        const int32_t error = platform::lastSocketError();
        // As Receive: nothing yet, an earlier datagram refused, no local port yet.
        if (error == platform::kWsaEWouldBlock || error == platform::kWsaEConnReset || error == platform::kWsaEInval)
            return 0;
        return -1;
    }
    if (!m_peer_only && !from.sameEndpoint(m_remote)) return 0;  // only the remote end speaks for this link
    if (n == 0) return kReceiveEnded;
    TouchLastReceive();
    data.SetUsedSize(static_cast<uint32_t>(n));
    return n;
}

void UdpIpLink::CloseConnection() {
    const platform::SocketHandle s = m_socket.exchange(platform::kInvalidSocket);
    if (s == platform::kInvalidSocket) return;
    runtime::ConsoleLine(runtime::kWithTickCount, "Close connection UDP %s \n", kSide);
    // Both directions: that also ends a receive blocked in the receive thread. A datagram
    // socket has no peer, which some systems report as an error after doing the work.
    if (platform::shutdownSocket(s, platform::ShutdownHow::Both) != 0 &&
        platform::lastSocketError() != platform::kWsaENotConn)
        runtime::ConsoleLine(L"%S, 0x%08x, Failed shutting down socket: 0x%08x\r\n",
                             "OrvStack::UdpIpLink::CloseConnection", Address(), static_cast<uint32_t>(s));
    runtime::ConsoleLine(runtime::kWithTickCount, "Closing UDP %s socket \n", kSide);
}

void UdpIpLink::Close() {
    ShutDown();
}

int32_t UdpIpLink::IoControl(uint32_t command, uint32_t* argument) {
    const platform::SocketHandle s = m_socket.load();
    int result = platform::kSocketError;
    if (s == platform::kInvalidSocket || argument == nullptr) {
        platform::setLastSocketError(s == platform::kInvalidSocket ? platform::kWsaENotSock : platform::kWsaEFault);
    } else if (command == kFionbio) {
        result = platform::setNonBlocking(s, *argument != 0);
    } else if (command == kFionread) {
        result = platform::bytesAvailable(s, argument);
    } else {
        platform::setLastSocketError(platform::kWsaEInval);
    }
    if (result != 0) runtime::ConsoleLine("ioctlsocket error: %ld\n", result);
    return result;
}

}  // namespace OrvStack
