#pragma once
// The monitored link on a connected TCP socket. A frame (header and payload) leaves in one
// send call; reading goes through a small buffer so that several small frames cost one
// receive call.
//
// Threads: as MonitoredLink. SendFrame runs under the link's send lock; the reading
// functions run on the receive thread only.
#include <atomic>
#include <cstdint>

#include "link/MonitoredLink.h"
#include "platform/Socket.h"

namespace OrvStack {

class TcpIpLink : public MonitoredLink {
public:
    // The link owns the socket from here on. maximumVersion lets a simulator offer less
    // than the newest protocol version.
    TcpIpLink(HandleTraceCallback* traceHandler, platform::SocketHandle socket, NetworkQueuePtr network,
              LinkCallback* owner, uint32_t side, uint8_t maximumVersion = 255);
    ~TcpIpLink() override;

    bool GetNextMessageFrame(TopStream& header, TopStreamPtr& data) override;
    ReadAheadResult ReadAheadMore() override;
    // Plain sends; frames leave through SendFrame.
    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override;
    bool SendFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) override;
    int32_t SendFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size) override;
    bool GathersQueuedFrames() const override { return true; }
    uint32_t GetLastErrorCode() override;
    void CloseConnection() override;
    void Close() override;

    // Ends the connection without a Goodbye, as a lost cable would (for simulators).
    void Abort();

    using MonitoredLink::Receive;

protected:
    bool ReadsForWaiters() const override { return true; }
    void OnIdleReads(uint32_t idleMs) override;
    platform::SocketHandle ParkedSocket() const override { return m_socket.load(); }
    CallerStep ReadForWaiter(uint32_t waitMs) override;

    // One receive call on the socket: bytes read, 0 at the end of the stream, negative on
    // failure. The frame fuzzer reads its input here instead.
    virtual int ReadSome(platform::SocketHandle s, uint8_t* buffer, uint32_t capacity);

private:
    bool Receive(uint8_t* buffer, uint32_t n);
    // After a read that brought nothing (r: its result) on socket s: reports the end of
    // the stream or the failure, unless it is our own close.
    void NoteReadEnd(platform::SocketHandle s, int r);
    // One bounded send of up to two buffers; what the socket took, or -1.
    int32_t SendWithin(const uint8_t* first, uint32_t firstLength, const uint8_t* second, uint32_t secondLength);

    // The socket the link works on; none once the connection is closed. The descriptor
    // itself stays open (in m_owned) until the link's threads have ended, so that no
    // other connection can get its number while a thread may still use it.
    std::atomic<platform::SocketHandle> m_socket;
    std::atomic<uint8_t> m_closing{0};
    const platform::SocketHandle m_owned;

    static constexpr uint32_t kReadBufferSize = 16384;
};

}  // namespace OrvStack
