#include "link/TcpIpLink.h"

#include <cstring>
#include <stdexcept>

#include "platform/Clock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

TcpIpLink::TcpIpLink(HandleTraceCallback* traceHandler, platform::SocketHandle socket, NetworkQueuePtr network,
                     LinkCallback* owner, uint32_t side, uint8_t maximumVersion)
    : MonitoredLink(L"TcpIpLink", traceHandler, std::move(network), owner, side, 0, maximumVersion, 0),
      m_socket(socket),
      m_owned(socket),
      m_read_buffer(new uint8_t[kReadBufferSize]) {
    if (socket == platform::kInvalidSocket) throw std::runtime_error("TcpIpLink::TcpIpLink() link_socket is invalid.");
}

TcpIpLink::~TcpIpLink() {
    m_closing.store(1);
    Stop();
    CloseConnection();
    platform::closeSocket(m_owned);
}

int32_t TcpIpLink::SendData(const uint8_t* bytes, uint32_t length, bool frameStart) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) {
        platform::setLastSocketError(platform::kWsaENotSock);
        return -1;
    }
    if (frameStart) {
        // Held back: it leaves with the payload in one call.
        const uint32_t room = sizeof m_pending_header - m_pending_length;
        const uint32_t n = length < room ? length : room;
        std::memcpy(m_pending_header + m_pending_length, bytes, n);
        m_pending_length += n;
        return static_cast<int32_t>(n);
    }
    if (m_pending_length == 0) return platform::sendSocket(s, bytes, static_cast<int>(length));
    const int n = platform::sendSocketGather(s, m_pending_header, static_cast<int>(m_pending_length), bytes,
                                             static_cast<int>(length));
    if (n < 0) {
        m_pending_length = 0;
        return -1;
    }
    const uint32_t sent = static_cast<uint32_t>(n);
    if (sent < m_pending_length) {
        // Part of the header went; the rest goes in front of the payload next time.
        std::memmove(m_pending_header, m_pending_header + sent, m_pending_length - sent);
        m_pending_length -= sent;
        return 0;
    }
    const uint32_t payload = sent - m_pending_length;
    m_pending_length = 0;
    return static_cast<int32_t>(payload);
}

uint32_t TcpIpLink::GetLastErrorCode() {
    return static_cast<uint32_t>(platform::lastSocketError());
}

void TcpIpLink::CloseConnection() {
    const platform::SocketHandle s = m_socket.exchange(platform::kInvalidSocket);
    if (s == platform::kInvalidSocket) return;
    // Both directions: this also wakes the receive thread if it is blocked in a read.
    if (platform::shutdownSocket(s, platform::ShutdownHow::Both) != 0)
        runtime::ConsoleWide(L"%S, 0x%08x, Failed shutting down socket: 0x%08x\r\n", "OrvStack::TcpIpLink::CloseConnection",
                             Address(), static_cast<uint32_t>(s));
}

void TcpIpLink::Close() {
    ShutDown();
}

void TcpIpLink::Abort() {
    SetRunning(0);
    CloseConnection();
}

bool TcpIpLink::Receive(uint8_t* buffer, uint32_t n) {
    static const char* const kFunction = "OrvStack::TcpIpLink::Receive";
    uint32_t got = 0;
    while (got < n) {
        if (m_read_begin < m_read_end) {
            const uint32_t take = std::min(n - got, m_read_end - m_read_begin);
            std::memcpy(buffer + got, m_read_buffer.get() + m_read_begin, take);
            m_read_begin += take;
            got += take;
            continue;
        }
        const platform::SocketHandle s = m_socket.load();
        // Large remainders go straight to their place; small ones fill the buffer so that
        // the frames behind them come with the same call.
        const bool direct = n - got >= kReadBufferSize;
        int r = s == platform::kInvalidSocket
                    ? 0
                    : direct ? platform::recvSocket(s, buffer + got, static_cast<int>(n - got))
                             : platform::recvSocket(s, m_read_buffer.get(), static_cast<int>(kReadBufferSize));
        if (r > 0) {
            TouchLastReceive();
            if (direct) {
                got += static_cast<uint32_t>(r);
            } else {
                m_read_begin = 0;
                m_read_end = static_cast<uint32_t>(r);
            }
            continue;
        }
        // Our own close is not news.
        if (s == platform::kInvalidSocket || m_socket.load() == platform::kInvalidSocket) return false;
        if (r == 0) {
            runtime::ConsoleWide(L"%S, 0x%08x, received zero bytes. Connection gracefully closed.\r\n", kFunction, Address());
            return false;
        }
        if (!IsConnected() || m_closing.load() != 0) return false;
        m_trace.Trace(kTraceId, 16, 2, "%s: returned an errorcode: %d for 0x%08x", kFunction, GetLastErrorCode(), Address());
        return false;
    }
    return true;
}

bool TcpIpLink::GetNextMessageFrame(TopStream& header, TopStream& data) {
    constexpr uint32_t kHeaderBytes = 18;
    header.SetUsedSize(0);
    header.SetPos(0);
    if (header.GetCapacity() < kHeaderBytes) return false;
    if (!Receive(header.GetBuffer(), kHeaderBytes)) return false;
    TouchLastReceive();
    header.SetUsedSize(kHeaderBytes);
    header.SetPos(10);
    const uint32_t size = header.ReadUInt16();
    data.SetPos(0);
    data.SetUsedSize(0);
    data.Write(header.GetBuffer() + 4, 14);
    if (size > 14) {
        if (size > data.GetCapacity()) {
            m_trace.Trace(kTraceId, 2, 2, "%S, 0x%08x, FAILED!!!!!! ORV package is bigger than buffer.",
                          L"OrvStack::TcpIpLink::GetNextMessageFrame", Address());
            return false;
        }
        if (!Receive(data.GetBuffer() + 14, size - 14)) return false;
        data.SetUsedSize(size);
    }
    TouchLastReceive();
    return true;
}

}  // namespace OrvStack
