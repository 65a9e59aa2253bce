#include "link/MonitoredLinkBase.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

// Set by a loop that parked, for its own thread's way out: once Park has said yes another
// thread may run the link at any moment, so the way out reads nothing of the link.
// No destructor: a thread_local with one would keep the library loaded.
thread_local bool t_parked = false;

}  // namespace

MonitoredLinkBase::MonitoredLinkBase(const char* className, uint32_t linkId, const wchar_t* name,
                                     HandleTraceCallback* traceHandler, NetworkQueuePtr network, LinkCallback* owner,
                                     uint32_t side, uint8_t priorityType)
    : NetworkNode(name, std::move(network), traceHandler, priorityType),
      m_trace(traceHandler, std::string("OrvStack::") + className + "::"),
      m_pool(TopStreamPool::kStreamCapacity, TopStreamPool::kIdleLimit),
      m_hand_over(std::string(className) + "::" + className + "() CreateEvent() failed."),
      m_class(className),
      m_link_id(linkId),
      m_last_send(platform::tickCount()),
      m_side(side),
      m_owner(owner),
      m_receive_thread(std::string(className) + "::ReceiveThread", platform::ThreadPriority::AboveNormal,
                       runtime::WorkerThread::Naming::None,
                       std::string(className) + "::" + className + "() CreateEvent() failed.") {}

MonitoredLinkBase::~MonitoredLinkBase() = default;  // Stop has run in the derived destructor

std::string MonitoredLinkBase::FunctionName(const char* method) const {
    return m_trace.Name(method);
}

void MonitoredLinkBase::Deregister(NetworkQueuePtr network) {
    // Held through the down step: the queue thread is the one thread in the link that
    // Stop cannot join, so Stop waits on this instead.
    CLock busy(&m_deregister_lock);
    NetworkNode::Deregister(network);
    LinkDisconnected();
}

NetworkQueuePtr MonitoredLinkBase::GetNetwork() {
    NetworkQueuePtr q = NetworkNode::GetNetwork();
    if (!q)
        runtime::ConsoleLine(L"%S, 0x%08x (%s), Fail!(pNetworkQueue==NULL)!\r\n", FunctionName("GetNetwork"), Address(),
                             GetName());
    return q;
}

uint32_t MonitoredLinkBase::ResponseWaiters() const {
    const NetworkQueuePtr queue = GetReceiveQueue();
    return queue ? queue->ResponseWaiters() : 0;
}

void MonitoredLinkBase::OfferInputAfterResponse(bool nothingBuffered) {
    // Its caller will likely want the next answer soon, and may read it itself.
    if (m_handed_direct && nothingBuffered && ReadsForWaiters() && ResponseWaiters() <= 1) OfferInput();
}

void MonitoredLinkBase::OfferInput() {
    m_hand_over.Free();
    uint32_t takes = m_hand_over.CallerTakes();
    while (IsRunning()) {
        // While a caller reads, nothing is to be done here until it gives the input back:
        // looking every millisecond would only take the processor from the reader (on one
        // processor, each look is a switch away from a request in flight).
        const bool givenBack =
            m_hand_over.WaitGivenBack(m_hand_over.HeldByCaller() ? kCallerReadsSliceMs : kOfferInputMs);
        if (m_hand_over.HeldByThread()) return;
        if (m_hand_over.IsFree()) {
            // Nobody waits, or no caller came for a while: input that nobody waits for
            // (events, pings) must not sit unread.
            const uint32_t now = m_hand_over.CallerTakes();
            if ((givenBack || now == takes || ResponseWaiters() == 0) && m_hand_over.TakeBack()) return;
            takes = now;
        }
    }
    // Stopping: the loop ends, whoever reads now. A reading caller leaves once it sees the
    // link stopping, and the queue is not closed before it has.
}

bool MonitoredLinkBase::WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result) {
    if (!ReadsForWaiters() || !IsRunning() || !IsConnected()) return false;
    // A host callback on the delivery thread waiting for its own connection gets no answer
    // before it returns (it would queue behind it): it must not read meanwhile, as it
    // could not be held back by the queue it is delivering for.
    if (const NetworkQueuePtr above = GetSendQueue(); above && above->DispatchingHere()) return false;
    if (!m_hand_over.TakeForCaller()) return false;
    bool done = false;
    CallerStep step = CallerStep::Keep;
    try {
        for (;;) {
            if (step == CallerStep::Keep) step = ReadBufferedForWaiter();
            if (platform::waitOne(event, 0) == platform::kWaitObject0) {
                *result = platform::kWaitObject0;
                done = true;
                break;
            }
            const uint32_t left = deadline.Remaining();
            if (left == 0) {
                *result = platform::kWaitTimeout;
                done = true;
                break;
            }
            if (step != CallerStep::Keep) break;
            if (!IsRunning() || !IsConnected()) {
                step = DecideForCaller(CallerMeets::LinkStopping, false, 0).step;
                break;
            }
            step = ReadForWaiter(std::min(left, kWaiterSliceMs));
        }
    } catch (...) {
        m_hand_over.GiveBack();
        throw;
    }
    // Others wait too (the receive thread hands their answers over), or the receive thread
    // has something to do: it gets the input back at once. Otherwise the next caller may
    // read, until the receive thread takes the input back.
    if (done && step == CallerStep::Keep) step = DecideForCaller(CallerMeets::Answered, true, ResponseWaiters()).step;
    if (step == CallerStep::Leave)
        m_hand_over.Leave();
    else
        m_hand_over.GiveBack();
    return done;
}

bool MonitoredLinkBase::OfferReceivedData(TopStreamPtr& data, uint32_t waitMs, bool* tookDirect) {
    *tookDirect = false;
    const NetworkQueuePtr target = GetSendQueue();
    if (!target) {
        NetworkNode::Send(data, 0xFFFFFFFFu, false, 0);  // reports the missing queue
        return true;
    }
    return target->SendWithin(data, GetReceiveQueue(), 0xFFFFFFFFu, 0, waitMs, tookDirect);
}

void MonitoredLinkBase::OnReceivedMonitoredData(uint8_t, TopStreamPtr& data) {
    // Held back by a full queue above, the receive thread looks now and then whether its
    // link is being stopped: the thread holding the queue back may be the one stopping it
    // (a host callback that switches the link), and it waits for this thread to end.
    bool direct = false;
    m_handed_direct = false;
    while (!OfferReceivedData(data, kHeldBackSliceMs, &direct)) {
        if (!IsRunning()) {
            m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, link stopping, package dropped",
                          FunctionName("OnReceivedMonitoredData"), Address());
            return;
        }
    }
    m_handed_direct = direct;
}

void MonitoredLinkBase::HandUpRun(std::shared_ptr<PacketRun> run) {
    m_handed_direct = false;
    const NetworkQueuePtr target = GetSendQueue();
    if (!target) {
        Trace("OrvStack::NetworkNode::Send: No send queue active. Package dropped.", 2);  // as a package's send
        return;
    }
    const NetworkQueuePtr source = GetReceiveQueue();
    while (!target->SendRunWithin(run, source, kHeldBackSliceMs)) {
        if (!IsRunning()) {
            m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, link stopping, %u packages dropped",
                          FunctionName("OnReceivedMonitoredData"), Address(), run->Count());
            return;
        }
    }
}

void MonitoredLinkBase::OpenQueue() {
    // Frames mostly leave on the sender's thread; the queue needs its thread only when the
    // transport makes a sender wait.
    ActivateQueue(true, true);
    NetworkQueuePtr previous = GetReceiveQueue();
    {
        CLock lock(&m_queue_lock);
        std::swap(previous, m_opened_queue);
    }
    previous.reset();  // a queue of an earlier up step, long closed: not under the lock
    SendQueueStateChange(true);
}

void MonitoredLinkBase::CloseQueue() {
    // DeactivateQueue itself tells the node above (after disabling the queue); a second,
    // explicit deregister would reach it when it is no longer registered and throw there.
    DeactivateQueue();
}

void MonitoredLinkBase::TouchLastReceive() {
    m_last_receive.exchange(platform::tickCount());
}

void MonitoredLinkBase::StartClocks(uint32_t now) {
    uint32_t zero = 0;
    m_last_send.compare_exchange_strong(zero, now);
    zero = 0;
    m_last_receive.compare_exchange_strong(zero, now);
}

bool MonitoredLinkBase::ReadPackageSize(TopStream& data, const char* function, uint32_t* size) {
    data.SetPos(OrvProtocol::OrvHeader::kSizeOffset);
    *size = data.ReadUInt16();
    if (*size < OrvProtocol::OrvHeader::kSize) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, DROP-PACKET, size=%lu < %lu to small.", function,
                      Address(), *size, OrvProtocol::OrvHeader::kSize);
        return false;
    }
    if (*size > data.GetCapacity()) {
        // The size field claims more than the stream holds; sending it would read past it.
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, DROP-PACKET, size=%lu > %lu too big.", function,
                      Address(), *size, data.GetCapacity());
        return false;
    }
    return true;
}

uint32_t MonitoredLinkBase::Activate() {
    if (m_receive_thread.HasThread()) {
        runtime::ConsoleLine(L"%S, 0x%08x, Already active!\r\n", FunctionName("Activate"), Address());
        return 0;
    }
    m_running.store(1);
    // OnActivated runs before the thread does; the thread starts even when it throws, so
    // that its end takes the link down as usual.
    const auto start = [this] {
        if (!m_receive_thread.Start([this] { ReceiveThreadBody(); }))
            throw std::runtime_error(std::string(m_class) + "::" + m_class + "() CreateThread() failed.");
    };
    try {
        OnActivated();
    } catch (...) {
        start();
        throw;
    }
    start();
    return 1;
}

bool MonitoredLinkBase::RunHere() {
    if (m_receive_thread.HasThread()) {
        runtime::ConsoleLine(L"%S, 0x%08x, Already active!\r\n", FunctionName("Activate"), Address());
        return false;
    }
    m_running.store(1);
    // As Activate: the loop runs even when OnActivated throws, so that the link goes down.
    try {
        OnActivated();
    } catch (...) {
        ReceiveThreadBody();
        throw;
    }
    ReceiveThreadBody();
    return std::exchange(t_parked, false);
}

bool MonitoredLinkBase::ResumeHere() {
    // The thread that parked no longer touches the link: this one reads it now.
    ReceiveThreadBody();
    return std::exchange(t_parked, false);
}

void MonitoredLinkBase::SetParking(ReceiveParking* parking, uint32_t idleMs) {
    m_parking = idleMs != 0 ? parking : nullptr;
    m_idle_ms = idleMs;
    if (m_parking != nullptr) OnIdleReads(idleMs);
}

bool MonitoredLinkBase::TryPark() {
    // Only an up link with nothing to finish parks: a waiting request's answer is due soon.
    if (m_parking == nullptr || !IsRunning() || !IsConnected() || !MayPark() || ResponseWaiters() != 0) return false;
    const platform::SocketHandle socket = ParkedSocket();
    if (socket == platform::kInvalidSocket) return false;
    OnParking();
    m_parks.fetch_add(1);
    // From a true Park on, another thread may resume the link at any moment: this one
    // touches nothing of it any more on its way out.
    if (m_parking->Park(socket)) {
        t_parked = true;
        return true;
    }
    m_parks.fetch_sub(1);
    return false;
}

void MonitoredLinkBase::ReceiveThreadBody() {
    // What escapes the receive loop ends the link with its own result.
    try {
        ReceiveThread();
        if (t_parked) return;
    } catch (const std::exception& e) {
        SetResult(kResultException);
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s", FunctionName("ReceiveThread"),
                      e.what());
    } catch (...) {
        SetResult(kResultException);
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught unknown exception in %s", FunctionName("ReceiveThread"));
    }
    LinkDisconnected();
    ShutDown();
}

bool MonitoredLinkBase::ShutDown() {
    if (!ClearRunning()) return false;
    CloseConnection();
    return true;
}

void MonitoredLinkBase::LinkConnected() {
    if (m_connected.fetch_add(1) + 1 != 1) return;
    m_disconnected.store(0);
    m_result.store(0);
    m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, T:%08d", FunctionName("LinkConnected"), Address(),
                  platform::tickCount());
    OnLinkUp();
    OpenQueue();
    if (m_owner != nullptr) m_owner->LinkReady(GetNetwork(), m_first_up.load());
}

void MonitoredLinkBase::LinkDisconnected() {
    if (m_disconnected.fetch_add(1) + 1 != 1) return;
    m_connected.store(0);
    m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, 0x%08x, T:%08d", FunctionName("LinkDisconnected"), Address(),
                  platform::tickCount());
    OnLinkDown();
    Close();
    if (m_owner != nullptr) {
        m_owner->LinkFailed(GetNetwork(), 0);
        m_first_up.store(0);
    }
    CloseQueue();
}

void MonitoredLinkBase::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    // Stop runs in destructors: a shut-down step that fails on its way (no memory for a
    // last frame) still closes the transport, so that the receive thread ends.
    try {
        ShutDown();
    } catch (...) {
        CloseConnection();
    }
    StopWorkers();
    m_receive_thread.Join();
    // The receive thread may have started a worker after the first look.
    StopWorkers();
    // The queue thread may still be inside the down step (a deregister from above, whose
    // LinkFailed is what told the owner to destroy us): wait until it has left. It took
    // the lock before it won the step, and so before the receive thread, joined above,
    // found the step taken: this cannot come too early.
    { CLock wait(&m_deregister_lock); }
    // Then let the queue's thread end: it has nothing left to do in the link.
    NetworkQueuePtr queue;
    {
        CLock lock(&m_queue_lock);
        queue = std::move(m_opened_queue);
    }
    if (queue) queue->Disable();
    m_trace.SetHandler(nullptr);
}

}  // namespace OrvStack
