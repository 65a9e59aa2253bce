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
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
    virtual void Register(NetworkQueuePtr network);
    virtual void Deregister(NetworkQueuePtr network);
    virtual uint32_t GetNodeType() = 0;
    virtual ~NetworkNode();

    // Packages sent without a send queue (or to an empty destination) are dropped with a
    // trace unless quiet. timeout is the package's expiry in the target queue.
    virtual void Send(TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id);
    virtual void Send(NetworkQueuePtr destination, TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id);
    virtual void ActivateQueue(bool queued);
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

    // Copies: Register and Deregister run on the queue thread while Send runs anywhere, so
    // the pointers are atomic, and a send keeps the queues it works with alive.
    NetworkQueuePtr GetSendQueue() const { return m_send_queue.load(std::memory_order_acquire); }
    NetworkQueuePtr GetReceiveQueue() const { return m_receive_queue.load(std::memory_order_acquire); }

private:
    // Atomic rather than under a lock: every package sent reads both. A replaced queue is
    // released by the one who replaced it, after the exchange, never inside it.
    std::atomic<NetworkQueuePtr> m_send_queue;
    std::wstring m_name;
    std::atomic<NetworkQueuePtr> m_receive_queue;
    HandleTraceCallback* m_trace_handler = nullptr;
    uint8_t m_priority_type = 0;
};

}  // namespace OrvStack
