#include "link/TcpIpLink.h"

#include <algorithm>
#include <stdexcept>

#include "wire/TcpHeader.h"
#include "platform/Clock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

TcpIpLink::TcpIpLink(HandleTraceCallback* traceHandler, platform::SocketHandle socket, NetworkQueuePtr network,
                     LinkCallback* owner, uint32_t side, uint8_t maximumVersion)
    : MonitoredLink(L"TcpIpLink", traceHandler, std::move(network), owner, side, 0, maximumVersion, 0),
      m_socket(socket),
      m_owned(socket) {
    if (socket == platform::kInvalidSocket) throw std::runtime_error("TcpIpLink::TcpIpLink() link_socket is invalid.");
    ReadAhead().Allocate(kReadBufferSize);
}

TcpIpLink::~TcpIpLink() {
    m_closing.store(1);
    Stop();
    CloseConnection();
    platform::closeSocket(m_owned);
}

int32_t TcpIpLink::SendData(const uint8_t* bytes, uint32_t length, bool) {
    return SendWithin(bytes, length, nullptr, 0);
}

int32_t TcpIpLink::SendWithin(const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                              uint32_t secondLength) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) {
        platform::setLastSocketError(platform::kWsaENotSock);
        return -1;
    }
    // Bounded: a peer that stops reading must not hold the sending thread, and with it the
    // send lock, for longer than it may stay silent.
    const int n = platform::sendSocketGatherWithin(s, first, static_cast<int>(firstLength), second,
                                                   static_cast<int>(secondLength), WriteBoundMs());
    if (n < 0 && platform::lastSocketError() == platform::kWsaETimedOut) NoteWriteStalled();
    return n;
}

bool TcpIpLink::SendFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) {
    // Header and payload in one call: two sends cost a third more round trip. What a short
    // send leaves goes in further calls, the header's rest still together with the payload.
    uint32_t headerLeft = OrvProtocol::TcpHeader::kSize;
    while (headerLeft > 0) {
        const int32_t n = SendWithin(header, headerLeft, payload, size);
        if (n < 0) return false;
        const uint32_t sent = static_cast<uint32_t>(n);
        if (sent < headerLeft) {
            header += sent;
            headerLeft -= sent;
            continue;
        }
        payload += sent - headerLeft;
        size -= sent - headerLeft;
        headerLeft = 0;
    }
    while (size > 0) {
        const int32_t n = SendWithin(payload, size, nullptr, 0);
        if (n < 0) return false;
        payload += n;
        size -= static_cast<uint32_t>(n);
    }
    return true;
}

int32_t TcpIpLink::SendFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size) {
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) {
        platform::setLastSocketError(platform::kWsaENotSock);
        return -1;
    }
    const int n = platform::sendSocketGatherNow(s, header, static_cast<int>(OrvProtocol::TcpHeader::kSize), payload,
                                                static_cast<int>(size), WriteBoundMs());
    if (n < 0 && platform::lastSocketError() == platform::kWsaETimedOut) NoteWriteStalled();
    return n;
}

int TcpIpLink::ReadSome(platform::SocketHandle s, uint8_t* buffer, uint32_t capacity) {
    return platform::recvSocket(s, buffer, static_cast<int>(capacity));
}

void TcpIpLink::OnIdleReads(uint32_t idleMs) {
    const platform::SocketHandle s = m_socket.load();
    if (s != platform::kInvalidSocket && platform::setIdleReadLimit(s, idleMs) != 0)
        m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, reads without an idle limit: %d",
                      FunctionName("OnIdleReads"), Address(), GetLastErrorCode());
}

uint32_t TcpIpLink::GetLastErrorCode() {
    return static_cast<uint32_t>(platform::lastSocketError());
}

void TcpIpLink::CloseConnection() {
    const platform::SocketHandle s = m_socket.exchange(platform::kInvalidSocket);
    if (s == platform::kInvalidSocket) return;
    // Both directions: this also wakes the receive thread if it is blocked in a read.
    if (platform::shutdownSocket(s, platform::ShutdownHow::Both) != 0)
        runtime::ConsoleLine(L"%S, 0x%08x, Failed shutting down socket: 0x%08x\r\n",
                             "OrvStack::TcpIpLink::CloseConnection", Address(), static_cast<uint32_t>(s));
}

void TcpIpLink::Close() {
    ShutDown();
}

void TcpIpLink::Abort() {
    SetRunning(0);
    CloseConnection();
}

bool TcpIpLink::Receive(uint8_t* buffer, uint32_t n) {
    FrameReadBuffer& ahead = ReadAhead();
    uint32_t got = 0;
    while (got < n) {
        if (!ahead.Empty()) {
            got += ahead.Take(buffer + got, n - got);
            continue;
        }
        ahead.Compact();
        const platform::SocketHandle s = m_socket.load();
        // Large remainders go straight to their place; small ones fill the buffer so that
        // the frames behind them come with the same call.
        const bool direct = n - got >= kReadBufferSize;
        int r = s == platform::kInvalidSocket ? 0
                : direct                      ? ReadSome(s, buffer + got, n - got)
                                              : ReadSome(s, ahead.Room(), ahead.RoomSize());
        // Part of a frame is here and the rest is slow: the read waits on.
        if (r < 0 && s != platform::kInvalidSocket && platform::lastSocketError() == platform::kWsaETimedOut) continue;
        if (r > 0) {
            TouchLastReceive();
            if (direct)
                got += static_cast<uint32_t>(r);
            else
                ahead.Filled(static_cast<uint32_t>(r));
            continue;
        }
        NoteReadEnd(s, r);
        return false;
    }
    return true;
}

void TcpIpLink::NoteReadEnd(platform::SocketHandle s, int r) {
    static const char* const kFunction = "OrvStack::TcpIpLink::Receive";
    // Our own close is not news.
    if (s == platform::kInvalidSocket || m_socket.load() == platform::kInvalidSocket) return;
    if (r == 0) {
        runtime::ConsoleLine(L"%S, 0x%08x, received zero bytes. Connection gracefully closed.\r\n", kFunction,
                             Address());
        return;
    }
    if (!IsConnected() || m_closing.load() != 0) return;
    m_trace.Trace(kTraceId, kNoticeLevel, kEcho, "%s: returned an errorcode: %d for 0x%08x", kFunction,
                  GetLastErrorCode(), Address());
}

MonitoredLink::ReadAheadResult TcpIpLink::ReadAheadMore() {
    FrameReadBuffer& ahead = ReadAhead();
    ahead.Compact();
    if (ahead.Full()) return ReadAheadResult::UsualWay;  // a frame longer than the buffer
    const platform::SocketHandle s = m_socket.load();
    const int r = s == platform::kInvalidSocket ? 0 : ReadSome(s, ahead.Room(), ahead.RoomSize());
    if (r > 0) {
        TouchLastReceive();
        ahead.Filled(static_cast<uint32_t>(r));
        return ReadAheadResult::Read;
    }
    if (r < 0 && s != platform::kInvalidSocket && platform::lastSocketError() == platform::kWsaETimedOut)
        return ReadAheadResult::Idle;
    NoteReadEnd(s, r);
    return ReadAheadResult::Ended;
}

CallerStep TcpIpLink::ReadForWaiter(uint32_t waitMs) {
    const CallerStep ended = DecideForCaller(CallerMeets::EndOfStream, IsConnected(), 0).step;
    const platform::SocketHandle s = m_socket.load();
    if (s == platform::kInvalidSocket) return ended;
    // What is left of a frame moves to the front, the new bytes go behind it.
    FrameReadBuffer& ahead = ReadAhead();
    ahead.Compact();
    if (ahead.Full()) return DecideForCaller(CallerMeets::LongFrame, IsConnected(), 0).step;
    const int r = platform::recvSocketWithin(s, ahead.Room(), static_cast<int>(ahead.RoomSize()), waitMs);
    if (r > 0) {
        TouchLastReceive();
        ahead.Filled(static_cast<uint32_t>(r));
        return CallerStep::Keep;
    }
    if (r < 0 && platform::lastSocketError() == platform::kWsaEWouldBlock) return CallerStep::Keep;
    return ended;  // the end of the stream or a failure: the receive thread's to see
}

bool TcpIpLink::GetNextMessageFrame(TopStream& header, TopStreamPtr& data) {
    using OrvProtocol::kFrameLeadSize;
    constexpr uint32_t kFrameHeader = OrvProtocol::TcpHeader::kSize;
    constexpr uint32_t kOrvHeader = OrvProtocol::OrvHeader::kSize;
    header.SetUsedSize(0);
    header.SetPos(0);
    if (header.GetCapacity() < kFrameLeadSize) return false;
    // Last receive is set by every read that brings bytes (in Receive).
    if (!Receive(header.GetBuffer(), kFrameLeadSize)) return false;
    header.SetUsedSize(kFrameLeadSize);
    header.SetPos(OrvProtocol::kFrameLeadSizeOffset);
    const uint32_t size = header.ReadUInt16();
    // Now that the size is known: a stream of that size, not one of the largest.
    TopStreamPtr frame = FrameStream(std::max(size, kOrvHeader));
    frame->Write(header.GetBuffer() + kFrameHeader, kOrvHeader);
    if (size > kOrvHeader) {
        if (size > frame->GetCapacity()) {
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%S, 0x%08x, FAILED!!!!!! ORV package is bigger than buffer.",
                          L"OrvStack::TcpIpLink::GetNextMessageFrame", Address());
            return false;
        }
        if (!Receive(frame->GetBuffer() + kOrvHeader, size - kOrvHeader)) return false;
        frame->SetUsedSize(size);
    }
    data = std::move(frame);
    return true;
}

}  // namespace OrvStack
