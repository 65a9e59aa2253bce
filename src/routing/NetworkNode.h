#pragma once
// Base of every stack layer that exchanges packages with a neighbour. A node owns one
// receive queue (between ActivateQueue and DeactivateQueue) and sends into the receive
// queue of its neighbour (m_send_queue). Neighbours find each other by announcing their
// queues with the register (0x70000001) and deregister (0x70000002) commands.
//
// Threads: Receive, Register and Deregister run on the node's queue thread (on the
// sender's thread when the queue is unqueued). Send and SendQueueStateChange may be called
// from any thread; ActivateQueue and DeactivateQueue from the thread that starts and stops
// the layer.
#include <cstdint>
#include <string>

#include "platform/CriticalSection.h"
#include "routing/NetworkQueue.h"
#include "routing/QueueMessage.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class HandleTraceCallback;

class NetworkNode {
public:
    explicit NetworkNode(const wchar_t* name);
    NetworkNode(const wchar_t* name, NetworkQueuePtr network, HandleTraceCallback* traceHandler, uint8_t priorityType);

    virtual void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) = 0;
    // A package offered on the sender's thread while this node's queue is idle (nothing
    // queued, nobody dispatching). True: handled here, as Receive would have; false: it is
    // queued as usual. Must not block and must leave the package as it found it when it
    // answers false. By default every package is queued.
    virtual bool ReceiveDirect(NetworkQueuePtr /*source*/, TopStreamPtr& /*data*/, uint32_t /*id*/) { return false; }
    // The flush command reached the queue thread: finish what a direct receive left.
    virtual void Flush() {}
    virtual void Register(NetworkQueuePtr network);
    virtual void Deregister(NetworkQueuePtr network);
    virtual uint32_t GetNodeType() = 0;
    virtual ~NetworkNode();

    // Packages sent without a send queue (or to an empty destination) are dropped with a
    // trace unless quiet. timeout is the package's expiry in the target queue.
    virtual void Send(TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id);
    virtual void Send(NetworkQueuePtr destination, TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id);
    // threadOnDemand: the queue's thread starts with the first message it has to queue.
    virtual void ActivateQueue(bool queued, bool threadOnDemand = false);
    virtual void DeactivateQueue();
    virtual NetworkQueuePtr GetNetwork();
    virtual bool HasTraceHandler() { return m_trace_handler != nullptr; }

    void SendQueueStateChange(bool up);
    void SendQueueStateChange(NetworkQueuePtr target, bool up);

    const std::wstring& GetName() const { return m_name; }
    uint8_t GetPriorityType() const { return m_priority_type; }

    NetworkNode(const NetworkNode&) = delete;
    NetworkNode& operator=(const NetworkNode&) = delete;

protected:
    void Trace(const std::string& text, uint32_t level) const;

    // Copies taken under a short lock: Register and Deregister run on the queue thread
    // while Send runs anywhere, and a shared pointer must not be read while it is being
    // replaced.
    NetworkQueuePtr GetSendQueue() const;
    NetworkQueuePtr GetReceiveQueue() const;

private:
    NetworkQueuePtr m_send_queue;
    std::wstring m_name;
    NetworkQueuePtr m_receive_queue;
    HandleTraceCallback* m_trace_handler = nullptr;
    uint8_t m_priority_type = 0;
    mutable platform::CriticalSection m_pointer_lock;
};

}  // namespace OrvStack
