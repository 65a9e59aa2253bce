#pragma once
// A node for the routing tests: records what reaches it (with the delivering thread) and
// can hold its queue thread inside Receive until the test opens the gate.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Threads.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"
#include "serialization/TopStream.h"

namespace routingtest {

struct Delivery {
    OrvStack::NetworkQueuePtr source;
    TopStreamPtr data;
    uint32_t id = 0;
    uint32_t threadId = 0;
};

class TestNode : public OrvStack::NetworkNode {
public:
    explicit TestNode(const wchar_t* name = L"TestNode") : NetworkNode(name) {}
    TestNode(const wchar_t* name, OrvStack::NetworkQueuePtr network, OrvStack::HandleTraceCallback* trace,
             uint8_t priorityType = 0)
        : NetworkNode(name, std::move(network), trace, priorityType) {}
    ~TestNode() override {
        if (m_deactivate_on_destruction) DeactivateQueue();
        // A queue thread that has just recorded a delivery may still hold the lock; wait for
        // it to let go before the lock and the condition variable are destroyed.
        std::lock_guard<std::mutex> lock(m_lock);
    }

    void Receive(OrvStack::NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            const size_t entry = ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_closed || entry <= m_hold_after; });
        }
        if (m_on_receive) m_on_receive(id);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_deliveries.push_back({std::move(source), data, id, platform::currentThreadId()});
            // Notified under the lock: a waiter that sees the delivery may destroy the node.
            m_changed.notify_all();
        }
    }

    // Takes a package on the sender's thread when m_on_direct says so.
    bool ReceiveDirect(OrvStack::NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override {
        if (!m_on_direct || !m_on_direct(id)) return false;
        std::lock_guard<std::mutex> lock(m_lock);
        m_deliveries.push_back({std::move(source), data, id, platform::currentThreadId()});
        m_changed.notify_all();
        return true;
    }

    void Register(OrvStack::NetworkQueuePtr network) override {
        if (m_on_register) m_on_register(network);
        NetworkNode::Register(network);
        Note();
    }

    void Deregister(OrvStack::NetworkQueuePtr network) override {
        if (m_on_deregister) m_on_deregister(network);
        NetworkNode::Deregister(network);
        Note();
    }

    uint32_t GetNodeType() override { return 8; }

    using NetworkNode::GetReceiveQueue;
    using NetworkNode::GetSendQueue;

    // Receive calls after the first holdAfter wait on entry until Open().
    void Close(size_t holdAfter = 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        m_hold_after = holdAfter;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = false;
        }
        m_changed.notify_all();
    }

    std::vector<Delivery> Deliveries() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deliveries;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deliveries.size();
    }
    bool WaitForCount(size_t n, unsigned timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_deliveries.size() >= n; });
    }
    // Waits until the registration state (a send queue or none) is as asked.
    bool WaitForRegistered(bool registered, unsigned timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return static_cast<bool>(GetSendQueue()) == registered; });
    }
    // Waits until n Receive calls have begun (the last of them may be held).
    bool WaitForEntered(size_t n, unsigned timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_entered >= n; });
    }
    bool WaitForHandlerCalls(size_t n, unsigned timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_handler_calls >= n; });
    }

    std::function<void(uint32_t id)> m_on_receive;
    std::function<bool(uint32_t id)> m_on_direct;
    std::function<void(const OrvStack::NetworkQueuePtr&)> m_on_register;
    std::function<void(const OrvStack::NetworkQueuePtr&)> m_on_deregister;
    bool m_deactivate_on_destruction = true;

private:
    void Note() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_handler_calls;
            m_changed.notify_all();
        }
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_closed = false;
    size_t m_hold_after = 0;
    size_t m_handler_calls = 0;
    size_t m_entered = 0;
    std::vector<Delivery> m_deliveries;
};

// Reaches the parts of the queue that only the queue itself uses.
class TestQueue : public OrvStack::NetworkQueue {
public:
    using NetworkQueue::EnqueueMessage;
    using NetworkQueue::NetworkQueue;
    using NetworkQueue::ReportSendException;
};

// A package: ORV header (kind byte `kind`) and, for kind 0, an FI header whose interface
// id is `interfaceId`; `size` cuts the package short.
inline TopStreamPtr MakePackage(uint8_t kind = 0, uint8_t interfaceId = 1, uint32_t size = 22) {
    auto stream = std::make_shared<TopStream>(64);
    const uint8_t bytes[22] = {0x01, kind, 5, 0, 16, 0, 22, 0, 1, 0, 0, 0, 0, 0, interfaceId, 1, 7, 5, 0, 0, 0, 0};
    stream->Write(bytes, size < 22 ? size : 22);
    stream->SetPos(0);
    return stream;
}

}  // namespace routingtest
