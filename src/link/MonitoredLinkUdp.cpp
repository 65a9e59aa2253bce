#include "link/MonitoredLinkUdp.h"

#include <exception>
#include <stdexcept>

#include "link/TcpHeader.h"
#include "orv/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

// Datagram links count separately from the stream links.
std::atomic<uint32_t> g_datagram_link_counter{0};

constexpr uint32_t kErrorLevel = 2;
constexpr uint32_t kNoticeLevel = 16;
constexpr uint32_t kEcho = 2;
constexpr uint32_t kNoEcho = 0;
constexpr uint32_t kIdleSleepMs = 30;

}  // namespace

MonitoredLinkUdp::MonitoredLinkUdp(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                                   LinkCallback* owner, uint32_t side, uint8_t, uint8_t, uint8_t priorityType)
    : NetworkNode(name, std::move(network), traceHandler, priorityType),
      m_trace(traceHandler),
      m_link_id(g_datagram_link_counter.fetch_add(1) + 1),
      m_last_send(platform::tickCount()),
      m_side(side),
      m_owner(owner),
      m_pool(TopStreamPool::kStreamCapacity, TopStreamPool::kIdleLimit) {}

MonitoredLinkUdp::~MonitoredLinkUdp() = default;  // Stop has run in the derived destructor

void MonitoredLinkUdp::Receive(NetworkQueuePtr, TopStreamPtr& data, uint32_t id) {
    if (IsConnected()) Send(OrvProtocol::FrameKind::OrvPacket, 0, data, id);
}

void MonitoredLinkUdp::Deregister(NetworkQueuePtr network) {
    NetworkNode::Deregister(network);
    LinkDisconnected();
}

NetworkQueuePtr MonitoredLinkUdp::GetNetwork() {
    NetworkQueuePtr q = NetworkNode::GetNetwork();
    if (!q)
        runtime::ConsoleWide(L"%S, 0x%08x (%s), Fail!(pNetworkQueue==NULL)!\r\n", "OrvStack::MonitoredLinkUdp::GetNetwork",
                             Address(), GetName());
    return q;
}

void MonitoredLinkUdp::OnReceivedMonitoredData(uint8_t, TopStreamPtr& data) {
    NetworkNode::Send(data, 0xFFFFFFFFu, false, 0);
}

void MonitoredLinkUdp::OpenQueue() {
    ActivateQueue(true);
    NetworkQueuePtr queue = GetReceiveQueue();
    m_thread_lock.enter();
    m_opened_queue = queue;
    m_thread_lock.leave();
    SendQueueStateChange(true);
}

void MonitoredLinkUdp::CloseQueue() {
    // DeactivateQueue tells the node above itself, after disabling the queue.
    DeactivateQueue();
}

void MonitoredLinkUdp::TouchLastReceive() {
    m_last_receive.exchange(platform::tickCount());
}

uint32_t MonitoredLinkUdp::Activate() {
    if (m_receive_thread != nullptr) {
        runtime::ConsoleWide(L"%S, 0x%08x, Already active!\r\n", "OrvStack::MonitoredLinkUdp::Activate", Address());
        return 0;
    }
    platform::Handle t = platform::createSuspendedThread(&MonitoredLinkUdp::ReceiveThreadEntry, this, &m_receive_thread_id);
    if (t == nullptr) throw std::runtime_error("MonitoredLinkUdp::MonitoredLinkUdp() CreateThread() failed.");
    m_receive_thread = t;
    m_running.store(1);
    platform::setThreadPriority(t, platform::ThreadPriority::AboveNormal);
    // Up before the thread runs, so that an early end of the thread finds the link up and
    // takes it down in the right order.
    try {
        LinkConnected();
    } catch (...) {
        platform::resumeThread(t);
        throw;
    }
    platform::resumeThread(t);
    return 1;
}

bool MonitoredLinkUdp::Send(uint8_t, uint8_t, TopStreamPtr data, uint32_t) {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::Send";
    const uint32_t now = platform::tickCount();
    data->SetPos(6);
    const uint32_t size = data->ReadUInt16();
    if (size < OrvProtocol::OrvHeader::kSize) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, DROP-PACKET, size=%lu < %lu to small.", kFunction, Address(),
                      size, OrvProtocol::OrvHeader::kSize);
        return false;
    }
    if (size > data->GetCapacity()) {
        // The size field claims more than the stream holds; sending it would read past it.
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, DROP-PACKET, size=%lu > %lu too big.", kFunction, Address(),
                      size, data->GetCapacity());
        return false;
    }
    const uint8_t* bytes = data->GetBuffer();
    m_send_lock.enter();
    for (uint32_t sent = 0; sent < size;) {
        const int32_t n = SendData(bytes + sent, size - sent, false);
        if (n <= 0) {
            // 0 would never move on; a datagram socket takes all or nothing.
            const uint32_t error = GetLastErrorCode();
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData failed. (e: 0x%08x)", kFunction, Address(), error);
            m_send_lock.leave();
            return false;
        }
        if (static_cast<uint32_t>(n) != size)
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData Fragmented size:%d", kFunction, Address(), n);
        sent += static_cast<uint32_t>(n);
    }
    m_send_lock.leave();
    m_last_send.exchange(now);
    return true;
}

uint32_t MonitoredLinkUdp::ReceiveThreadEntry(void* self) {
    MonitoredLinkUdp* link = static_cast<MonitoredLinkUdp*>(self);
    link->ReceiveThread();
    link->LinkDisconnected();
    if (link->ClearRunning()) link->CloseConnection();
    return 0;
}

void MonitoredLinkUdp::ReceiveThread() {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::ReceiveThread";
    try {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Started ReceiveUdpThread().", kFunction);
        while (m_running.load() != 0) {
            TopStreamPtr data = m_pool.Get();
            if (!GetNextMessageFrame(*data)) break;
            if (data->GetUsedSize() == 0) {
                platform::sleepMs(kIdleSleepMs);
                continue;
            }
            HandleOrvMessage(0, data);
        }
    } catch (const std::exception& e) {
        m_result.store(kResultException);
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s", kFunction, e.what());
    } catch (...) {
        m_result.store(kResultException);
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught unknown exception in %s", kFunction);
    }
}

void MonitoredLinkUdp::HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data) {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::HandleOrvMessage";
    try {
        if (!IsConnected()) {
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Received ORV package when not connected!!", kFunction);
            return;
        }
        OnReceivedMonitoredData(kindByte, data);
    } catch (const std::exception& e) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s : dropping package and continue", kFunction,
                      e.what());
    }
}

void MonitoredLinkUdp::LinkConnected() {
    if (m_connected.fetch_add(1) + 1 != 1) return;
    m_disconnected.store(0);
    m_result.store(kResultNone);
    m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, T:%08d", "OrvStack::MonitoredLinkUdp::LinkConnected", Address(),
                  platform::tickCount());
    OpenQueue();
    if (m_owner != nullptr) m_owner->LinkReady(GetNetwork(), m_first_up.load());
}

void MonitoredLinkUdp::LinkDisconnected() {
    if (m_disconnected.fetch_add(1) + 1 != 1) return;
    m_connected.store(0);
    m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, T:%08d", "OrvStack::MonitoredLinkUdp::LinkDisconnected",
                  Address(), platform::tickCount());
    Close();
    if (m_owner != nullptr) {
        m_owner->LinkFailed(GetNetwork(), 0);
        m_first_up.store(0);
    }
    CloseQueue();
}

void MonitoredLinkUdp::Stop() {
    if (!m_shutdown_pending) return;
    m_shutdown_pending = false;
    if (ClearRunning()) CloseConnection();
    if (m_receive_thread != nullptr) {
        platform::waitOne(m_receive_thread, platform::kInfinite);
        platform::closeHandle(m_receive_thread);
        m_receive_thread = nullptr;
        m_receive_thread_id = 0;
    }
    // The queue thread may still be inside LinkDisconnected (a deregister from above):
    // wait until it has left this object.
    m_thread_lock.enter();
    NetworkQueuePtr queue = std::move(m_opened_queue);
    m_thread_lock.leave();
    if (queue) queue->Disable();
    m_trace.SetHandler(nullptr);
}

}  // namespace OrvStack
