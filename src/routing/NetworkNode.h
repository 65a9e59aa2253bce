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

#include "platform/Handle.h"
#include "routing/NetworkQueue.h"
#include "routing/QueueMessage.h"
#include "runtime/Deadline.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class HandleTraceCallback;

// A queue pointer that any thread may copy while another replaces it, without a lock
// object: a flag guards the copy or the swap (a few instructions; a contender waits on the
// flag). A replaced queue is handed back to the caller and released outside the guard, so
// its last reference may go (and stop its thread) without holding up anyone.
class QueueSlot {
public:
    explicit QueueSlot(NetworkQueuePtr queue = {}) : m_queue(std::move(queue)) {}
    QueueSlot(const QueueSlot&) = delete;
    QueueSlot& operator=(const QueueSlot&) = delete;

    NetworkQueuePtr Load() const {
        const Guard guard(m_busy);
        return m_queue;
    }
    // The previous queue.
    NetworkQueuePtr Exchange(NetworkQueuePtr queue) {
        {
            const Guard guard(m_busy);
            m_queue.swap(queue);
        }
        return queue;
    }
    // When the slot holds expected (the same queue, or both empty): desired goes in and the
    // previous queue comes back in desired. False, and nothing changes, otherwise.
    bool Replace(const NetworkQueuePtr& expected, NetworkQueuePtr& desired) {
        const Guard guard(m_busy);
        if (m_queue != expected) return false;
        m_queue.swap(desired);
        return true;
    }

private:
    class Guard {
    public:
        explicit Guard(std::atomic<bool>& busy) : m_flag(busy) {
            while (m_flag.exchange(true, std::memory_order_acquire)) m_flag.wait(true, std::memory_order_relaxed);
        }
        ~Guard() {
            m_flag.store(false, std::memory_order_release);
            m_flag.notify_one();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::atomic<bool>& m_flag;
    };

    mutable std::atomic<bool> m_busy{false};
    NetworkQueuePtr m_queue;
};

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
    // One packet of a run queued as one item (PacketRun), on the queue thread, in the
    // run's order; the run belongs to the queue until the walk is done. By default the
    // packet is copied into a stream of its own and goes to Receive.
    virtual void ReceiveRunPacket(const NetworkQueuePtr& source, PacketRun& run, uint32_t index);
    // The flush command reached the queue thread: finish what a direct receive left.
    virtual void Flush() {}
    // On the queue thread, which has worked off every message and is about to wait: a node
    // may keep back work from a run of messages (writes) and finish it here.
    virtual void OnQueueIdle() {}
    // A thread about to wait for event (a response on its way to it through this node)
    // offers to read the node's input itself meanwhile, so that no other thread has to be
    // woken to hand the response over. True: the wait is over, its result
    // (platform::kWaitObject0 or kWaitTimeout) in *result. False: the caller waits for
    // event itself, until the deadline. By default nobody reads for waiters.
    virtual bool WaitReading(platform::Handle /*event*/, const runtime::Deadline& /*deadline*/, uint32_t* /*result*/) {
        return false;
    }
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

    // Copies: Register and Deregister run on the queue thread while Send runs anywhere, so
    // the pointers are atomic, and a send keeps the queues it works with alive.
    NetworkQueuePtr GetSendQueue() const { return m_send_queue.Load(); }
    NetworkQueuePtr GetReceiveQueue() const { return m_receive_queue.Load(); }

private:
    // Not under a lock: every package sent reads both.
    QueueSlot m_send_queue;
    std::wstring m_name;
    QueueSlot m_receive_queue;
    HandleTraceCallback* m_trace_handler = nullptr;
    uint8_t m_priority_type = 0;
};

}  // namespace OrvStack
