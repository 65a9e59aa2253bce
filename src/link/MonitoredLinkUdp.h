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
// the owner on the activating thread, LinkFailed on the receive or queue thread.
#include <atomic>
#include <cstdint>

#include "link/LinkLayer.h"
#include "link/TraceHelper.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "routing/NetworkNode.h"
#include "serialization/TopStreamPool.h"

namespace OrvStack {

class HandleTraceCallback;

class MonitoredLinkUdp : public NetworkNode {
public:
    enum Result : uint32_t { kResultNone = 0, kResultException = 4 };
    static constexpr uint32_t kNodeType = 256;
    static constexpr uint16_t kTraceId = 1003;
    static constexpr uint32_t kCallingSide = 1;

    MonitoredLinkUdp(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network, LinkCallback* owner,
                     uint32_t side, uint8_t lenientHeaders, uint8_t maximumVersion, uint8_t priorityType);
    ~MonitoredLinkUdp() override;

    using NetworkNode::Send;

    // NetworkNode
    void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    void Deregister(NetworkQueuePtr network) override;
    uint32_t GetNodeType() override { return kNodeType; }
    NetworkQueuePtr GetNetwork() override;

    virtual void OnReceivedMonitoredData(uint8_t kindByte, TopStreamPtr& data);
    // Reads one datagram into data (position 0, used size = its length). A used size of
    // 0 means nothing arrived this time; false ends the receive thread.
    virtual bool GetNextMessageFrame(TopStream& data) = 0;
    virtual int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) = 0;
    virtual uint32_t GetLastErrorCode() = 0;
    // Closes the transport so that a blocked read returns.
    virtual void CloseConnection() = 0;
    virtual void Close() = 0;
    // The transport's I/O control; 0 on success.
    virtual int32_t IoControl(uint32_t command, uint32_t* argument) = 0;
    virtual void LinkConnected();
    virtual void LinkDisconnected();
    virtual void OpenQueue();
    virtual void CloseQueue();

    // 1, or 0 when already active. The link is up when this returns.
    uint32_t Activate();
    // kind, version and tag are not used: a datagram carries no frame header.
    bool Send(uint8_t kind, uint8_t version, TopStreamPtr data, uint32_t tag);
    // Ends the receive thread and waits for it; once only.
    void Stop();

    uint32_t GetResult() const { return m_result.load(); }
    bool IsConnected() const { return m_connected.load() != 0; }
    platform::Handle GetReceiveThread() const { return m_receive_thread; }
    uint32_t GetLinkId() const { return m_link_id; }
    uint32_t GetSide() const { return m_side; }
    uint32_t GetLastSend() const { return m_last_send.load(); }
    uint32_t GetLastReceive() const { return m_last_receive.load(); }

protected:
    uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    bool IsRunning() const { return m_running.load() != 0; }
    // True when this call switched running off.
    bool ClearRunning() { return m_running.exchange(0) != 0; }
    void TouchLastReceive();

    TraceHelper m_trace;

private:
    static uint32_t ReceiveThreadEntry(void* self);
    void ReceiveThread();
    void HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data);

    std::atomic<uint32_t> m_running{0};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_disconnected{1};
    const uint32_t m_link_id;
    std::atomic<uint32_t> m_last_send;
    std::atomic<uint32_t> m_last_receive{0};
    platform::CriticalSection m_send_lock;
    const uint32_t m_side;
    platform::Handle m_receive_thread = nullptr;
    uint32_t m_receive_thread_id = 0;
    LinkCallback* const m_owner;
    TopStreamPool m_pool;
    std::atomic<uint32_t> m_result{kResultNone};
    std::atomic<uint8_t> m_first_up{1};
    bool m_shutdown_pending = true;
    platform::CriticalSection m_thread_lock;  // m_opened_queue
    NetworkQueuePtr m_opened_queue;            // kept so that Stop can wait for its thread
};

}  // namespace OrvStack
