/*
 * Links a layer to its neighbour by two queue slots: packages go out by being put into the
 * neighbour's queue, with this node's receive queue named as their source, and come in when the
 * node's own queue calls back into it. ActivateQueue has to come before
 * SendQueueStateChange(true), since the announcement carries the receive queue. The neighbour's
 * queue turns that command into a Register call on its node, and the neighbour's own announcement
 * fills m_send_queue here in the same way. Without a queue from the constructor or from Register,
 * the Send without a destination drops its package. DeactivateQueue undoes both steps.
 */
#include "routing/NetworkNode.h"

#include <stdexcept>
#include <utility>

#include "serialization/Reporter.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

namespace {

constexpr const char* kSend = "OrvStack::NetworkNode::Send";
constexpr const wchar_t* kSendWide = L"OrvStack::NetworkNode::Send";
constexpr const wchar_t* kStateChangeWide = L"OrvStack::NetworkNode::SendQueueStateChange";

}  // namespace

NetworkNode::NetworkNode(const wchar_t* name) : m_name(name != nullptr ? name : L"") {}

NetworkNode::NetworkNode(const wchar_t* name, NetworkQueuePtr network, HandleTraceCallback* traceHandler,
                         uint8_t priorityType)
    : m_send_queue(std::move(network)),
      m_name(name != nullptr ? name : L""),
      m_trace_handler(traceHandler),
      m_priority_type(priorityType) {}

NetworkNode::~NetworkNode() {
    const NetworkQueuePtr receiveQueue = m_receive_queue.Exchange(nullptr);
    const NetworkQueuePtr sendQueue = m_send_queue.Exchange(nullptr);
    if (receiveQueue && receiveQueue->IsEnabled()) {
        runtime::ConsoleLine(runtime::kWithTickCount,
                             "%s WARNING - receive queue is not disabled! (Node: %S, Owner: %S\r\n",
                             "OrvStack::NetworkNode::~NetworkNode", m_name, receiveQueue->GetOwnerName());
        // Neighbours may still hold the queue; it must not deliver to a node that is gone.
        receiveQueue->Disable();
    }
}

void NetworkNode::Register(NetworkQueuePtr network) {
    // Succeeds only on an empty slot, so a second neighbour can't displace the first; a Deregister
    // has to come in between.
    if (!m_send_queue.Replace(nullptr, network))
        throw std::runtime_error("NetworkNode::Register() when already registered.");
}

void NetworkNode::Deregister(NetworkQueuePtr network) {
    // Identity: the same queue (an empty pointer matches an empty one). Our reference comes
    // back in released and may be the last one (which stops that queue's thread): it goes
    // on return, outside the slot's guard.
    NetworkQueuePtr released;
    // After Register(A), Deregister(B) leaves A in place and throws. On a queued node the queue's
    // thread loop catches and reports this, then carries on with the next message.
    if (!m_send_queue.Replace(network, released))
        throw std::runtime_error("NetworkNode::Deregister() unregistered network.");
}

void NetworkNode::ReceiveRunPacket(const NetworkQueuePtr& source, PacketRun& run, uint32_t index) {
    const PacketRun::Packet& packet = run.At(index);
    TopStreamPtr stream = std::make_shared<TopStream>(packet.size, TopStream::kNoFill);
    stream->Write(run.Bytes(index), packet.size);
    // Write leaves the position at the end, while Receive is to read the packet from its start.
    stream->SetPos(0);
    Receive(source, stream, 0);
}

void NetworkNode::Send(TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id) {
    const NetworkQueuePtr sendQueue = GetSendQueue();
    const NetworkQueuePtr receiveQueue = GetReceiveQueue();
    if (!sendQueue) {
        if (!quiet) Trace(std::string(kSend) + ": No send queue active. Package dropped.", kErrorLevel);
        return;
    }
    if (!receiveQueue)
        runtime::ConsoleLine(L"%s(TopStreamPtr& DWORD bool), %s m_receive_queue is NULL\r\n", kSendWide, m_name);
    // The timeout also limits how long this call may wait for room in a full queue. A missing
    // receive queue is only logged: the package still goes, with an empty source.
    sendQueue->Send(data, receiveQueue, timeout, id);
}

void NetworkNode::Send(NetworkQueuePtr destination, TopStreamPtr& data, uint32_t timeout, bool quiet, uint32_t id) {
    const NetworkQueuePtr receiveQueue = GetReceiveQueue();
    if (!destination) {
        if (!quiet) Trace(std::string(kSend) + ": No destination set (NULL). Package dropped.", kErrorLevel);
        return;
    }
    if (!receiveQueue) {
        runtime::ConsoleLine(L"%s(NetworkQueuePtr TopStreamPtr& DWORD bool), %s m_receive_queue is NULL\r\n", kSendWide,
                             m_name);
    }
    destination->Send(data, receiveQueue, timeout, id);
}

void NetworkNode::SendQueueStateChange(bool up) {
    const NetworkQueuePtr sendQueue = GetSendQueue();
    if (!sendQueue) runtime::ConsoleLine(L"%s, %s m_send_queue is NULL\r\n", kStateChangeWide, m_name);
    SendQueueStateChange(sendQueue, up);
}

void NetworkNode::SendQueueStateChange(NetworkQueuePtr target, bool up) {
    if (!target) return;
    const NetworkQueuePtr receiveQueue = GetReceiveQueue();
    if (!receiveQueue) runtime::ConsoleLine(L"%s, %s m_receive_queue is NULL\r\n", kStateChangeWide, m_name);
    // On register the target's dispatcher first purges the source, which is our own receive queue,
    // of older messages. The command itself never expires and is not held back by a full queue.
    target->EnqueueCommand(up ? QueueMessage::kCommandRegister : QueueMessage::kCommandDeregister, nullptr,
                           receiveQueue, QueueMessage::kNever);
}

void NetworkNode::ActivateQueue(bool queued, bool threadOnDemand) {
    auto queue = std::make_shared<NetworkQueue>(m_name.c_str(), this, queued, m_trace_handler, m_priority_type);
    // The slot is filled before Enable, so the thread it may start already finds the queue there.
    m_receive_queue.Exchange(queue).reset();
    queue->Enable(threadOnDemand);
}

void NetworkNode::DeactivateQueue() {
    const NetworkQueuePtr receiveQueue = GetReceiveQueue();
    if (!receiveQueue) return;
    receiveQueue->Disable();
    // The slot must still hold the queue here: the announcement reads it from there, and the
    // neighbour's Deregister matches by identity. Disable came first, so unless this runs on the
    // queue's own thread, no handler is still running.
    SendQueueStateChange(GetSendQueue(), false);
    // Only the queue disabled above: a concurrent ActivateQueue's new one stays.
    NetworkQueuePtr released;
    m_receive_queue.Replace(receiveQueue, released);
}

NetworkQueuePtr NetworkNode::GetNetwork() {
    NetworkQueuePtr receiveQueue = GetReceiveQueue();
    if (!receiveQueue) {
        runtime::ConsoleLine(L"%S, 0x%08x (%s), Fail!(m_receive_queue==NULL)!\r\n", "OrvStack::NetworkNode::GetNetwork",
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), m_name);
    }
    return receiveQueue;
}

void NetworkNode::Trace(const std::string& text, uint32_t level) const {
    // The queues' rule: asked as a plain report (kind 0), traced only, never echoed.
    static const Reporter reporter("", Reporter::kNoCut, Reporter::Echo::None, Reporter::Ask::CatchReport);
    reporter.Report(m_trace_handler, text, level, 0);
}

}  // namespace OrvStack
