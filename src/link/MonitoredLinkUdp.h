#pragma once
// The lowest stack node over a datagram transport. One datagram is one ORV packet as the
// layer above built it: no frame header, no control messages, no handshake, no pings.
// The link counts as up from the moment it is activated and stays up until its receive
// thread ends (transport closed or failed, a zero-length datagram from the other end, an
// exception) or the node above deregisters. A derived class supplies the transport.
//
// Threads: the receive thread (above normal priority) reads datagrams and hands them up;
// the node's queue thread sends the packets of the node above through Receive. The
// owner's thread constructs, activates, stops and destroys the link. LinkReady reaches
// the owner on the activating thread (Activate returns with the link up), LinkFailed on
// the receive or queue thread.
#include <cstdint>

#include "link/MonitoredLinkBase.h"

namespace OrvStack {

class HandleTraceCallback;

class MonitoredLinkUdp : public MonitoredLinkBase {
public:
    enum Result : uint32_t { kResultNone = 0, kResultException = 4 };
    static constexpr uint32_t kNodeType = 256;

    MonitoredLinkUdp(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                     LinkCallback* owner, uint32_t side, uint8_t lenientHeaders, uint8_t maximumVersion,
                     uint8_t priorityType);
    ~MonitoredLinkUdp() override;

    using NetworkNode::Send;

    // NetworkNode
    void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    // The sender's thread sends the datagram itself when the socket has room for it now.
    bool ReceiveDirect(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    uint32_t GetNodeType() override { return kNodeType; }

    // Reads one datagram into data (position 0, used size = its length). A used size of
    // 0 means nothing arrived this time; false ends the receive thread.
    virtual bool GetNextMessageFrame(TopStream& data) = 0;
    // One datagram without waiting for room: its length when it went (or counts as gone),
    // 0 when the socket would have to wait, -1 on failure. The default never sends.
    virtual int32_t SendDataNow(const uint8_t* bytes, uint32_t length);
    // The transport's I/O control; 0 on success.
    virtual int32_t IoControl(uint32_t command, uint32_t* argument) = 0;

    // kind, version and tag are not used: a datagram carries no frame header.
    bool Send(uint8_t kind, uint8_t version, TopStreamPtr data, uint32_t tag);

protected:
    // Reading for waiters (see MonitoredLinkBase): a reading caller hands datagrams up
    // without waiting for room; one it cannot hand up goes back to the receive thread.
    CallerStep ReadForWaiter(uint32_t waitMs) override;
    // Waits at most waitMs for one datagram from the remote end: its length in data, 0 when
    // none came, kReceiveEnded when the remote ended the link (an empty datagram), or -1
    // when the receive thread has to see what the transport says. The default reads none.
    static constexpr int32_t kReceiveEnded = -2;
    virtual int32_t ReceiveNow(TopStream& /*data*/, uint32_t /*waitMs*/) { return -1; }

    void ReceiveThread() override;
    // Whether the last read that brought nothing gave up at the idle read limit (the
    // transport's; asking clears it).
    virtual bool TakeIdleRead() { return false; }
    bool MayPark() const override { return !m_left_datagram && !m_left_ended; }
    void OnParking() override { m_pool.ReleaseIdle(); }
    // Up before the receive thread runs: see Activate.
    void OnActivated() override;

private:
    void HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data);

    // What a reading caller left to the receive thread (the reader's).
    TopStreamPtr m_left_datagram;
    bool m_left_ended = false;
};

}  // namespace OrvStack
