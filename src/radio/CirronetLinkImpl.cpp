/*
 * Runs one connection's client thread over a radio link shared with other users. ClientSide
 * repeats RunCycle, which gets the shared link from the registry, and RunPasses then takes that
 * link through carrier, greeting, handshake and loss. The link's callbacks arrive on another
 * thread: LinkReady and LinkFailed flip a pair of events that RunPasses waits on, then pass the
 * news to the client. Outgoing packets go through Receive to the link queue that Attach fetched,
 * and incoming ones come up through Forward. m_lock guards the client pointer, the link queue, the
 * shared link and the server info.
 */
#include "radio/CirronetLinkImpl.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "radio/CirronetLink.h"
#include "radiodevice/ComPortName.h"
#include "radio/SharedLinkRegistry.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

constexpr const char* kClientSide = "OrvStack::CirronetLinkImpl::ClientSide";
constexpr const char* kConstructor = "OrvStack::CirronetLinkImpl::CirronetLinkImpl";
constexpr uint16_t kTraceCode = 1003;

// The base class is initialised before the constructor body can reject a null name, so null has to
// yield an empty string here.
std::wstring IndexResource(const char16_t* comportName) {
    return comportName != nullptr ? NormaliseComPortName(WidenUnits(comportName)) : std::wstring();
}

}  // namespace

// Zero gives zero for both. A value with high bits is a packed pair: 0x0BB803E8 gives timeout 1000
// and lost 3000. Below 4000 the split is one to three, so 3000 gives 750 and 2250. From 4000 up,
// lost also carries a fixed 2000: 10000 gives 2666 and 7332, in sum 9998 because the division
// rounds down.
void CirronetLinkImpl::SplitLinkTime(uint32_t linkTimeMs, uint32_t& timeout, uint32_t& lost) {
    if (linkTimeMs == 0) {
        timeout = lost = 0;
    } else if ((linkTimeMs >> 16) != 0) {
        timeout = linkTimeMs & 0xFFFFu;
        lost = linkTimeMs >> 16;
    } else if (linkTimeMs < 4000) {
        timeout = linkTimeMs / 4;
        lost = 3 * timeout;
    } else {
        timeout = (linkTimeMs - 2000) / 3;
        lost = 2 * timeout + 2000;
    }
}

CirronetLinkImpl::CirronetLinkImpl(HandleTraceCallback* traceHandler, const char16_t* comportName,
                                   uint8_t networkNumber, uint8_t lockoutKey, NetworkQueuePtr network,
                                   uint32_t linkTimeMs, uint32_t side, uint32_t carrierFromRing, void*,
                                   uint8_t priorityType)
    : COrvConnectionIndex<unsigned char>(L"CirronetLink", IndexResource(comportName), kIndexCount),
      NetworkNode(L"CirronetLinkImpl", std::move(network), traceHandler, priorityType),
      m_up_event(platform::EventReset::Manual, false, "CirronetLinkImpl::CirronetLinkImpl() CreateEvent() failed."),
      m_down_event(platform::EventReset::Manual, true, "CirronetLinkImpl::CirronetLinkImpl() CreateEvent() failed."),
      m_side(side),
      m_trace_handler(traceHandler),
      m_network_number(networkNumber),
      m_lockout_key(lockoutKey),
      m_carrier_from_ring(carrierFromRing != 0 ? 1 : 0),
      m_thread("CirronetLink") {
    if (comportName == nullptr) throw std::runtime_error(kComportNull);
    // The check adds one in eight bits, so 255 wraps to 0 and passes, 63 becomes 64 and passes,
    // and 64 becomes 65 and fails.
    if (!NetworkNumberValid(networkNumber)) throw std::runtime_error(kNetworkInvalid);
    m_com_port = WidenUnits(comportName);
    SplitLinkTime(linkTimeMs, m_timeout, m_lost);
    if (!EnterIndex())
        ReportLinkTrace(0, kWarningLevel, "%s: Could not initiate shared connection index", kConstructor);
}

CirronetLinkImpl::~CirronetLinkImpl() {
    Deactivate();
    m_thread.Join();  // a thread that ended by itself, or a Deactivate made on it
}

// ---- LinkLayerImpl ----

void CirronetLinkImpl::SetLinkCallback(LinkCallback* callback) {
    uint8_t firstUp = m_first_up.load();
    {
        CLock lock(&m_lock);
        m_client = callback;
    }
    NetworkQueuePtr own = GetReceiveQueue();
    // Only a link that is up is announced (this layer's queue exists whenever it is active).
    if (callback != nullptr && own && own->IsEnabled() && IsLinkUp()) callback->LinkReady(own, firstUp);
}

// Both arguments are ignored: what GetServerInfo returns is filled in by RunPasses from the link
// once it is up.
void CirronetLinkImpl::SetServerInfo(const std::string&, uint16_t) {}

void CirronetLinkImpl::GetServerInfo(std::string& text, uint16_t& value) {
    CLock lock(&m_lock);
    text = m_server_info_text;
    value = m_server_info_value;
}

uint32_t CirronetLinkImpl::Activate() {
    if (m_thread.HasThread()) return runtime::WorkerThread::kAlreadyExists;
    // Set before the thread starts, because ClientSide tests it at once and would leave its loop
    // on a zero.
    m_run.store(1);
    ActivateQueue(false);
    // WorkerThread resets the stop event before the thread runs.
    if (!m_thread.Start([this] { ClientSide(); })) {
        m_run.store(0);
        return runtime::WorkerThread::kOutOfMemory;
    }
    return 1;
}

// Clears the flag only. A thread sitting in a wait is woken by the stop event, which Deactivate
// sets as well.
void CirronetLinkImpl::RequestStop() {
    m_run.store(0);
}

void CirronetLinkImpl::Deactivate() {
    if (IsActive()) {
        // The flag is cleared before the stop event is set, so a thread woken by the event finds
        // m_run at 0 and does not begin another cycle.
        RequestStop();
        m_thread.RequestStop();
        // A radio open in progress would hold the stop for seconds.
        SharedLinkRegistry::Instance().AbortOpen(this);
        SendQueueStateChange(false);
        DeactivateQueue();
    }
    m_thread.Join();  // not on the thread itself
}

bool CirronetLinkImpl::IsActive() {
    // After GiveUp the flag is already 0 while the thread still exists; counting that as active
    // lets Deactivate do its full stop work.
    return m_run.load() != 0 || m_thread.HasThread();
}

bool CirronetLinkImpl::IsLinkUp() {
    return m_up_event.IsSignalled();
}

std::shared_ptr<CirronetLink> CirronetLinkImpl::GetSharedLinkForTesting() {
    CLock lock(&m_lock);
    return m_shared_link;
}

// ---- LinkCallback ----

void CirronetLinkImpl::LinkReady(NetworkQueuePtr, uint8_t firstUp) {
    // The down event is reset first: RunPasses wakes on the up event and then waits for the down
    // event, and a stale one would end that wait at once.
    m_down_event.Reset();
    m_up_event.Set();
    LinkCallback* client = nullptr;
    {
        CLock lock(&m_lock);
        client = m_client;
    }
    // The client gets this layer's own receive queue in place of the link's, and is called after
    // m_lock is released so that a slow callback does not block the other threads that need the
    // lock.
    if (client != nullptr) client->LinkReady(GetReceiveQueue(), firstUp);
}

void CirronetLinkImpl::LinkFailed(NetworkQueuePtr, uint8_t rebuild) {
    m_up_event.Reset();
    m_down_event.Set();
    // Starts at 1 and stays 0 after the first failure, so later announcements that read it no
    // longer report a first connection.
    m_first_up.store(0);
    LinkCallback* client = nullptr;
    {
        CLock lock(&m_lock);
        client = m_client;
    }
    if (client != nullptr) client->LinkFailed(GetReceiveQueue(), rebuild);
}

// ---- NetworkNode and IForwardNetworkNode ----

void CirronetLinkImpl::Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t) {
    // Works on its own reference, so a Detach on another thread cannot take the queue away in
    // mid-send. Without a queue or an index the packet is not passed on.
    const NetworkQueuePtr queue = GetLinkQueue();
    const unsigned char index = GetIndex();
    if (!queue || index == kNone) return;
    queue->Send(data, std::move(source), 0xFFFFFFFFu, index);
}

void CirronetLinkImpl::Attach() {
    {
        CLock lock(&m_lock);
        // The queue is stored before the state change is announced, so a packet sent in answer to
        // it finds the queue. Detach goes the other way round: it announces first, then drops the
        // queue.
        if (m_shared_link) m_link_queue = m_shared_link->GetNetwork();
    }
    SendQueueStateChange(true);
}

void CirronetLinkImpl::Detach() {
    SendQueueStateChange(false);
    CLock lock(&m_lock);
    m_link_queue.reset();
}

void CirronetLinkImpl::Forward(NetworkQueuePtr, TopStreamPtr data, uint32_t id) {
    NetworkNode::Send(data, 0xFFFFFFFFu, false, id);
}

// ---- reports ----

bool CirronetLinkImpl::TraceWanted(uint32_t level) {
    if (m_trace_handler == nullptr) return false;
    const uint16_t code = kTraceCode;
    return m_trace_handler->TraceEnabled(&level, &code, 0) != 0;
}

void CirronetLinkImpl::DeliverLinkTrace(uint32_t print, uint32_t level, std::string text) {
    // Held across both outputs, so reports from different threads come out whole and in the same
    // order on the console and at the handler.
    CLock lock(&m_trace_lock);
    if (text.size() > kTraceTextLimit) text.resize(kTraceTextLimit);
    if (print != 0) runtime::ConsoleLine("%08lu %s\n", platform::tickCount(), text);  // its tick unsigned
    if (m_trace_handler != nullptr) TraceTextRecord(m_trace_handler, level, 0, text);
}

// ---- the client side ----

void CirronetLinkImpl::SetSharedLink(std::shared_ptr<CirronetLink> link) {
    {
        CLock lock(&m_lock);
        m_shared_link.swap(link);
    }
    // The old reference may be the last one: not under the lock.
}

void CirronetLinkImpl::ReleaseLinkQueue() {
    // Declared outside the locked block, so if this was the last reference the queue is destroyed
    // after m_lock is released.
    NetworkQueuePtr released;
    {
        CLock lock(&m_lock);
        released.swap(m_link_queue);
    }
}

NetworkQueuePtr CirronetLinkImpl::GetLinkQueue() {
    CLock lock(&m_lock);
    return m_link_queue;
}

bool CirronetLinkImpl::StopWait(uint32_t milliseconds) {
    return platform::waitOne(m_thread.StopEvent(), milliseconds) == platform::kWaitObject0;
}

void CirronetLinkImpl::ClientSide() {
    // These outlive the single cycle: the peer learned on one link is handed to the next one
    // built, which can then tell whether the same instrument answers.
    std::string expectedName;
    uint32_t expectedSession = 0;
    while (m_run.load() == 1) {
        try {
            RunCycle(expectedName, expectedSession);
        } catch (const std::exception& e) {
            ReportLinkTrace(1, kErrorLevel, "Caught exception in %s: %s", kClientSide, e.what());
            // Adds to the cycle wait below, so after an exception the next try comes after about
            // 2100 ms. Setting the stop event cuts both waits short.
            StopWait(kRetryWaitMs);
        } catch (...) {
            ReportLinkTrace(1, kErrorLevel, "Caught exception in %s: Unknown Exception (...)", kClientSide);
            StopWait(kRetryWaitMs);
        }
        StopWait(kCycleWaitMs);
    }
    // Given back once this user has left the shared link, so that a link layer retired
    // after a switch or another instrument does not keep its number until it is destroyed.
    LeaveIndex();
}

void CirronetLinkImpl::RunCycle(std::string& expectedName, uint32_t& expectedSession) {
    ReleaseLinkQueue();
    // Without an index this user would be heard under another's tag: it waits for one.
    if (!EnterIndex()) {
        ReportLinkTrace(0, kWarningLevel, "%s: Could not initiate shared connection index", kClientSide);
        return;
    }
    const char* errorText = "Unknown error";
    uint8_t created = 0;
    SharedLinkRegistry& registry = SharedLinkRegistry::Instance();
    const uint32_t index = GetIndex();
    // This object is passed both as link callback and as forward node. The setup lambda makes its
    // settings before Activate, so the link starts with its carrier source, timeouts and expected
    // peer in place. It captures locals by reference and so must run within this call.
    std::shared_ptr<CirronetLink> link =
        registry.GetSharedLink(index, m_trace_handler, this, this, m_com_port, m_lockout_key, m_network_number, m_side,
                               &errorText, GetPriorityType(), &created, m_thread.StopEvent(), [&](CirronetLink& fresh) {
                                   fresh.SetCarrierFromRing(m_carrier_from_ring);
                                   fresh.SetTimeouts(m_timeout, m_timeout, m_lost);
                                   fresh.SetExpectedPeer(expectedName, expectedSession);
                                   fresh.Activate();
                               });
    // Stored before RunPasses, since Attach takes its queue from m_shared_link. A null result
    // clears the member too.
    SetSharedLink(link);
    if (!link) {
        ReportLinkTrace(0, kWarningLevel, "%s: Could not create cirronet factory in client side thread. %s",
                        kClientSide, errorText);
        StopWait(kRetryWaitMs);
        return;
    }
    RunPasses(*link, expectedName, expectedSession);
    // The queue, the member and the local reference go before the registry is told, so nothing
    // held here keeps the link alive once the registry lets go.
    ReleaseLinkQueue();
    SetSharedLink(nullptr);
    link.reset();
    registry.ReleaseSharedLink(index, m_com_port);
}

void CirronetLinkImpl::GiveUp(const char* message) {
    runtime::ConsoleLine(message, platform::tickCount(), kClientSide);
    // Cleared before the client is told, as the client may call Deactivate on this very thread.
    // RunPasses then leaves at its m_run check, or earlier if the receive thread has ended.
    m_run.store(0);
    LinkFailed(GetReceiveQueue(), 1);
}

void CirronetLinkImpl::RunPasses(CirronetLink& link, std::string& expectedName, uint32_t& expectedSession) {
    const platform::Handle stop = m_thread.StopEvent();
    for (;;) {
        if (!link.WaitCarrierDetect(stop)) {
            // WaitCarrierDetect returns false both for a stop and for an ended receive thread; a
            // zero wait on the stop event tells which to report.
            if (platform::waitOne(stop, 0) == platform::kWaitObject0)
                ReportLinkTrace(1, kWarningLevel, "%s: Link aborted while waiting for carrier detect.", kClientSide);
            else
                ReportLinkTrace(1, kWarningLevel, "%s: Link deactivated while waiting for carrier detect.",
                                kClientSide);
            return;
        }
        const platform::Handle receiveThread = link.GetReceiveThread();
        if (m_run.load() != 1) return;
        link.SendGreet(kGreetIntervalMs);
        bool up = false;
        // The up event may never be set for a user that joins a running link, so this branch makes
        // the Attach and LinkReady calls itself. LinkReady also resets the down event, which
        // starts out set and would otherwise end the wait below.
        if (link.IsConnected()) {
            // Another user brought it up: no handshake of our own.
            Attach();
            LinkReady(GetLinkQueue(), m_first_up.load());
            up = true;
        } else {
            // The result minus kWaitObject0 is the position in this array. The receive thread is
            // included so that its end is noticed without waiting out the limit. No outcome
            // returns here: with up still false, control goes on to the result switch, and a
            // result of none leads to another pass with a new greeting.
            const platform::Handle waitA[3] = {stop, m_up_event.handle(), receiveThread};
            const uint32_t r = platform::waitAny(3, waitA, kHandshakeLimitMs);
            if (r == platform::kWaitObject0) {
                ReportLinkTrace(1, kWarningLevel, "%s: Link aborted while waiting for connect negotiation.",
                                kClientSide);
            } else if (r == platform::kWaitObject0 + 1) {
                up = true;
            } else if (r == platform::kWaitObject0 + 2) {
                ReportLinkTrace(1, kWarningLevel, "%s: Link deactivated while waiting for connect negotiation.",
                                kClientSide);
            } else if (r == platform::kWaitTimeout) {
                ReportLinkTrace(1, kWarningLevel,
                                "%s: Link connect negotiation did not complete with in timeout of %d ms.", kClientSide,
                                kHandshakeLimitMs);
            } else {
                ReportLinkTrace(1, kWarningLevel, "%s: Link connect negotiation did not complete. Wait result %d.",
                                kClientSide, r);
            }
        }
        if (up) {
            std::string text;
            uint16_t value = 0;
            // Copied into members so that GetServerInfo can answer without touching the link, even
            // after it has been released.
            link.GetServerInfo(text, value);
            {
                CLock lock(&m_lock);
                m_server_info_text = text;
                m_server_info_value = value;
            }
            const platform::Handle waitB[3] = {stop, m_down_event.handle(), receiveThread};
            // Waits without limit while the link is up. Only a stop returns directly; a lost link
            // or an ended receive thread goes on to the switch, which decides by the link's
            // result.
            if (platform::waitAny(3, waitB, platform::kInfinite) == platform::kWaitObject0) return;
        }
        switch (link.GetResult()) {
            case MonitoredLink::kResultNone:
            case MonitoredLink::kResultPingLost:
                // After an ordinary loss the peer's identity is kept for the next link that
                // RunCycle sets up.
                link.GetPeerIdentity(expectedName, expectedSession);
                break;
            case MonitoredLink::kResultWrongInstrument:
            case MonitoredLink::kResultSessionMismatch:
                GiveUp(GiveUpLine(link.GetResult()));
                break;
            case MonitoredLink::kResultException:
                runtime::ConsoleLine(runtime::kWithTickCount, "%s, Exception in link layer. Link is dead.\n",
                                     kClientSide);
                return;
            default:
                runtime::ConsoleLine(runtime::kWithTickCount, "%s, Unknown error code from link.\n", kClientSide);
                return;
        }
        // A link whose receive thread has ended never comes up again: leave it, so that
        // the next cycle builds the port's link afresh (and does not spin on it meanwhile).
        if (link.ReceiveThreadEnded()) return;
    }
}

}  // namespace OrvStack
