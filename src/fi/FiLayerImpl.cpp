/*
 * Pairs FI requests of blocked threads with the responses the ORV layer delivers, and hands other
 * messages to the client callback. A blocking call takes a record for its key, enlists it with the
 * link-loss signal, sends, and waits in WaitForData. Receive or TryCompleteRequest stores the
 * response in that record and wakes its owner, which removes the record and gives it back. Device
 * endpoints share the parent's ORV layer and link-loss signal, so a loss reaches the waiters of
 * all of them, while each endpoint keeps its own pending requests.
 */
#include "fi/FiLayerImpl.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "wire/GenericError.h"
#include "fi/RequestKey.h"
#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"

namespace OrvStack {

namespace {

constexpr const char* kReceive = "OrvStack::FiLayerImpl::Receive";
constexpr const char* kSendBlocking = "OrvStack::FiLayerImpl::SendBlockingRequestImpl";
constexpr const char* kWaitForData = "OrvStack::FiLayerImpl::WaitForData";
// Position just past both headers, counted from the start of the packet. The offset field of an FI
// header is measured from here.
constexpr uint32_t kFiEnd = OrvProtocol::OrvHeader::kSize + OrvProtocol::FiHeader::kSize;
// Formatted reports are cut like a 256-byte buffer would cut them.
constexpr size_t kReportMax = 255;
constexpr const char* kPrefix = "OrvStack::FiLayerImpl::";

// Just the low 32 bits, for console lines; in a 64-bit process two objects can print the same
// value.
uint32_t AddressOf(const void* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

// Seconds to milliseconds: 5 gives 5000, and 0 selects the default. The largest field value,
// 65535, gives 65535000, which still fits in 32 bits.
uint32_t ExpiryOf(uint16_t timeoutSeconds) {
    return timeoutSeconds != 0 ? static_cast<uint32_t>(timeoutSeconds) * 1000u : FiLayerImpl::kDefaultExpiryMs;
}

}  // namespace

FiLayerImpl::FiLayerImpl()
    : m_reporter(kPrefix, kReportMax, Reporter::Echo::ReportLine, Reporter::Ask::Kind),
      m_remote_address(0),
      m_orv_layer(std::make_shared<OrvLayer>(0)),
      m_link_loss(std::make_shared<LinkLossSignal>()) {}

FiLayerImpl::FiLayerImpl(uint16_t remoteAddress, const std::shared_ptr<FiLayerImpl>& parent)
    : m_reporter(kPrefix, kReportMax, Reporter::Echo::ReportLine, Reporter::Ask::Kind),
      m_remote_address(remoteAddress) {
    // Address 0 marks the base endpoint: the destructor uses it to choose between leaving the ORV
    // layer and stopping it. A device endpoint with 0 would stop the layer it shares.
    if (remoteAddress == 0) throw std::runtime_error("remote_address value of 0 is not valid");
    if (parent) {
        {
            // The callback is copied once, under the parent's lock. A later SetCallback on the
            // parent does not reach this endpoint, and clearing the parent's callback does not
            // clear this copy.
            CLock lock(&parent->m_lock);
            m_client_callback = parent->m_client_callback;
        }
        m_trace_handler.store(parent->m_trace_handler.load());
        m_orv_layer = parent->m_orv_layer;
        // Sharing the signal is what lets a loss noticed by the base endpoint end requests that
        // wait in device endpoints.
        m_link_loss = parent->m_link_loss;
        m_parent = parent;
    }
    // Without a parent there is nothing to share, but SendBlockingRequestImpl uses the signal
    // without testing it, so one must exist.
    if (!m_link_loss) m_link_loss = std::make_shared<LinkLossSignal>();
}

FiLayerImpl::~FiLayerImpl() {
    // The ORV layer stops calling this object first. An object that outlived a delivery
    // may have been replaced at its address by then.
    if (m_remote_address != 0) {
        if (m_orv_layer) m_orv_layer->Disconnect(m_remote_address, this);
    } else {
        // Does nothing if Deactivate has already been called; otherwise it takes this object off
        // the layer as callback before stopping the layer.
        Deactivate();
    }
    // Nobody may wait any more, but the signal must not keep pointers to freed records.
    if (m_link_loss) m_requests.ForEachWaiting([this](WaitRecord& record) { m_link_loss->Delist(&record); });
    m_orv_layer.reset();
    m_parent.reset();
}

uint32_t FiLayerImpl::Activate() {
    m_active.store(1);
    if (!m_orv_layer) return 0;
    // Registered before the layer starts, so that its first messages already find a receiver.
    m_orv_layer->SetCallback(this);
    return m_orv_layer->Activate();
}

void FiLayerImpl::Deactivate() {
    // The exchange lets just one of several calls go on, so the layer is stopped once per
    // activation, even when the destructor follows an explicit Deactivate.
    if (m_active.exchange(0) == 0) return;
    if (!m_orv_layer) return;
    m_orv_layer->SetCallback(nullptr);
    m_orv_layer->Deactivate();
}

bool FiLayerImpl::SetCallback(FiLayerCallback* callback) {
    // Waits for a delivery under way, so that a callback cleared here is not running after.
    CLock delivery(&m_delivery_lock);
    // Lock order: the delivery lock first, then m_lock. Receive takes them in the same order
    // through GetClientCallback; reversing it here could deadlock the two.
    CLock lock(&m_lock);
    // A callback can be set or cleared but not replaced: to change it, pass null first. Null is
    // accepted even when none is set.
    if (m_client_callback != nullptr && callback != nullptr) {
        runtime::ConsoleLine(L"%S, A default interface callback is already registered!\r\n",
                             "OrvStack::FiLayerImpl::SetCallback");
        return false;
    }
    m_client_callback = callback;
    return true;
}

bool FiLayerImpl::SetTraceCallback(HandleTraceCallback* handler) {
    // Follows the rule of SetCallback, but with an atomic pointer in place of a lock, so reports
    // can load it from whichever thread they run on.
    if (m_trace_handler.load() != nullptr && handler != nullptr) {
        runtime::ConsoleLine(L"%S, A default trace interface callback is already registered!\r\n",
                             "OrvStack::FiLayerImpl::SetTraceCallback");
        return false;
    }
    m_trace_handler.store(handler);
    return true;
}

bool FiLayerImpl::SetRawCallback(RawCallback* callback) {
    if (!m_orv_layer) {
        runtime::ConsoleLine(L"%S, No avalible Transporter!\r\n", "OrvStack::FiLayerImpl::SetRawCallback");
        return false;
    }
    return m_orv_layer->SetRawCallback(callback);
}

void FiLayerImpl::SetLocalAddress(uint16_t address) {
    if (m_orv_layer) m_orv_layer->SetLocalAddress(address);
}

uint16_t FiLayerImpl::GetLocalAddress() {
    return m_orv_layer ? m_orv_layer->GetLocalAddress() : 0;
}

TopStreamPtr FiLayerImpl::GetStream() {
    return m_orv_layer ? m_orv_layer->GetStream() : TopStreamPtr();
}

NetworkQueuePtr FiLayerImpl::GetNetwork() {
    NetworkQueuePtr queue = m_orv_layer ? m_orv_layer->GetNetwork() : NetworkQueuePtr();
    if (!queue) {
        runtime::ConsoleLine(L"%S, 0x%08x, Fail!(pNetworkQueue==NULL)!\r\n", "OrvStack::FiLayerImpl::GetNetwork",
                             AddressOf(this));
    }
    return queue;
}

void FiLayerImpl::Connect(uint16_t address) {
    // 0 means this endpoint's own remote address. On the base endpoint that is 0 as well, and the
    // call does nothing.
    if (address == 0) address = m_remote_address;
    if (address == 0 || !m_orv_layer) return;
    m_orv_layer->Connect(address, shared_from_this(), true);
}

// Address 0 is replaced by the endpoint's own, so a device endpoint can send without naming its
// device; the base endpoint passes the 0 on.
void FiLayerImpl::Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags) {
    if (m_orv_layer) m_orv_layer->Send(address != 0 ? address : m_remote_address, std::move(packet), expiryMs, flags);
}

void FiLayerImpl::SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags) {
    if (m_orv_layer) m_orv_layer->SendTo(address != 0 ? address : m_remote_address, std::move(packet), expiryMs, flags);
}

bool FiLayerImpl::UsesClientCallback(FiLayerCallback* callback) {
    CLock lock(&m_lock);
    return m_client_callback == callback;
}

// The pointer is copied out so that the host's callback runs without m_lock held; requests and
// setters are not held up by it.
FiLayerCallback* FiLayerImpl::GetClientCallback() {
    CLock lock(&m_lock);
    return m_client_callback;
}

void FiLayerImpl::Connected() {
    // Cleared before the host hears of the connection, so that a request it starts from the
    // callback is not ended by the previous loss.
    if (m_link_loss) m_link_loss->Clear();
    if (FiLayerCallback* callback = GetClientCallback()) callback->Connected();
}

void FiLayerImpl::Disconnected() {
    // Waiting requests are ended first; a host callback that takes long does not delay them.
    if (m_link_loss) m_link_loss->Raise();
    if (FiLayerCallback* callback = GetClientCallback()) callback->Disconnected();
}

void FiLayerImpl::CloseRequests() {
    // The signal is shared, so this ends the requests of the parent and of its other device
    // endpoints too, not just those of this object.
    if (m_link_loss) m_link_loss->Close();
}

void FiLayerImpl::AbortRequests() {
    // Reaches just the requests of this endpoint. The flag is set before the event, so that the
    // woken thread finds it and reports an abort, not an empty response.
    m_requests.ForEachWaiting([](WaitRecord& record) {
        record.aborted = true;
        record.event.Set();
    });
}

void FiLayerImpl::Trace(const std::string& text, uint32_t level, uint16_t kind) {
    m_reporter.Report(m_trace_handler.load(), text, level, kind, Reporter::Echo::None);
}

bool FiLayerImpl::TraceWanted(uint32_t level, uint16_t kind) {
    return m_reporter.Wanted(m_trace_handler.load(), level, kind, kTraceCode) != 0;
}

void FiLayerImpl::Report(const std::string& text, uint32_t level, uint16_t kind) {
    m_reporter.Report(m_trace_handler.load(), text, level, kind);
}

void FiLayerImpl::ReportIfTraced(const std::string& text, uint32_t level, uint16_t kind) {
    m_reporter.Report(m_trace_handler.load(), text, level, kind, Reporter::Echo::TickedWide);
}

void FiLayerImpl::SendErrorReply(const OrvProtocol::OrvHeader& header, const OrvProtocol::FiHeader& reply, uint8_t code,
                                 const char* text) {
    // Without a stream the error goes unanswered. A stream can come only from the ORV layer, so
    // m_orv_layer needs no test further down.
    TopStreamPtr stream = GetStream();
    if (!stream) return;
    reply.WriteBinaryStream(*stream);
    OrvProtocol::GenericError(code, text).WriteBinaryStream(*stream);
    // A sender address of 0 cannot be answered, so the reply then goes to the device this endpoint
    // stands for.
    const uint16_t address = header.from != 0 ? header.from : m_remote_address;
    m_orv_layer->Send(address, stream, ExpiryOf(reply.timeout), 0);
}

// Sorts one incoming packet: refused as malformed, stored for a waiting request, delivered to the
// client callback, dropped as meant for another client, or answered with an error. Each path
// returns 1, so the result does not tell them apart.
uint32_t FiLayerImpl::Receive(OrvProtocol::OrvHeader* header, TopStreamPtr& packet) {
    OrvProtocol::FiHeader fi;
    fi.ParseBinaryStream(*packet);
    // Silent packets suppress the reports below, but not the error replies.
    const bool silent = OrvProtocol::IsSilentPacket(*packet);

    // The range test relies on Request being the lowest and CEvent the highest valid type. A
    // packet outside it gets no reply.
    if (fi.messageType < OrvProtocol::FiMessageType::Request || fi.messageType > OrvProtocol::FiMessageType::CEvent) {
        if (!silent)
            Report(std::string(kReceive) + " Invalid message type with value: " + std::to_string(fi.messageType),
                   kErrorLevel, 5);
        return 1;
    }

    // A size field larger than what arrived must not let the offset point past the data.
    const uint32_t size = std::min<uint32_t>(header->size, packet->GetUsedSize());
    // Signed on purpose: a packet shorter than both headers gives a negative room, so even offset
    // 0 is refused. With 10 bytes after the headers, offset 10 still passes and 11 does not.
    const int32_t room = static_cast<int32_t>(size) - static_cast<int32_t>(kFiEnd);
    if (static_cast<int32_t>(fi.offset) > room) {
        if (!silent) {
            Report(std::string(kReceive) + " Received message with offset larger than specified offset! " +
                       std::to_string(fi.offset) + ">" + std::to_string(room),
                   kErrorLevel, 0);
        }
        // Starts from the received header, so that the message id and interface let the sender
        // match the reply; the offset is 0 because the error follows the header directly.
        OrvProtocol::FiHeader reply = fi;
        reply.messageType = OrvProtocol::FiMessageType::Response;
        reply.result = OrvProtocol::FiResult::ProtocolError;
        reply.offset = 0;
        SendErrorReply(*header, reply, OrvProtocol::GenericErrorCode::OffsetTooLarge, "");
        return 1;
    }

    bool misaddressed = false;
    CompletedRequest completed{this, nullptr};  // woken after the delivery lock
    FiLayerCallback* deliverTo = nullptr;
    // Held over the delivery, not the lock: a slow host callback holds up later messages,
    // never the requests that take the lock to start and to end.
    CCritLock delivery(&m_delivery_lock);
    delivery.Lock();
    // The same key SendBlockingRequestImpl built from the destination and the request header,
    // since a device answers from the address the request went to.
    const int64_t key = MakeRequestKey(header->from, fi);
    // What would answer one of our requests must be addressed to us: another client's
    // response must neither complete our request nor reach our callback.
    if (m_orv_layer && header->to != m_orv_layer->GetSendingAddress()) {
        // A message for another address is dropped if it is a response or if its key matches a
        // request waiting here. Requests and events for other addresses still go to the client
        // callback.
        misaddressed = fi.messageType == OrvProtocol::FiMessageType::Response || m_requests.Contains(key);
        if (!misaddressed) deliverTo = GetClientCallback();
    } else if (!m_requests.Store(key, fi, *header, packet, completed)) {
        // Whatever no waiting request claims ends up here, including a response that arrives after
        // its request has timed out.
        deliverTo = GetClientCallback();
    }
    if (deliverTo != nullptr) {
        // Parsing left the position just past the FI header, so this moves it over the offset to
        // where the callback starts to read.
        packet->MovePos(fi.offset);
        deliverTo->Receive(*header, fi, packet);
        return 1;
    }
    // The deliveries are done; waking, reporting and replying need no lock, and the next message
    // or a waiting SetCallback can go on.
    delivery.Release();
    if (completed.request != nullptr) {
        PendingRequests::Wake(completed);
        return 1;
    }
    if (misaddressed) {
        // Counted even when silent, and left unanswered. The flag is set only where m_orv_layer
        // exists, so using it in the report is sound.
        m_misaddressed.fetch_add(1);
        if (!silent) {
            Report(
                m_reporter.Format("%s: Dropped response (id:%d) from addr %d to addr %d, not addressed to this "
                                  "client (%d).\n",
                                  kReceive, fi.messageId, header->from, header->to, m_orv_layer->GetSendingAddress()),
                kErrorLevel, 0);
        }
        return 1;
    }

    if (!silent) {
        Report(m_reporter.Format(
                   "%s: Can't deliver message (id:%d) from addr %d to Fi %d since no default callback set. Type: %d.\n",
                   kReceive, fi.messageId, header->from, fi.interfaceId, fi.messageType),
               kErrorLevel, 0);
    }
    // Left are messages that no request claimed while no callback was set. The sender gets an
    // error in reply, so it learns that nobody took its message.
    OrvProtocol::FiHeader reply = fi;
    reply.result = OrvProtocol::FiResult::ProtocolError;
    SendErrorReply(*header, reply, OrvProtocol::GenericErrorCode::UnknownInterface, OrvProtocol::kUnknownInterfaceText);
    return 1;
}

// A shortcut for responses that a waiting request can take at once. True means stored; false
// leaves the packet for Receive, with its position put back. It never calls the host, so it does
// without the delivery lock.
bool FiLayerImpl::TryCompleteRequest(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet,
                                     CompletedRequest* completed) {
    const uint32_t start = packet->GetPos();
    // Too short for an FI header: refused before anything is read, so the position needs no
    // repair.
    if (packet->GetUsedSize() < start + OrvProtocol::FiHeader::kSize) return false;
    OrvProtocol::FiHeader fi;
    fi.ParseBinaryStream(*packet);
    // What Receive would not simply store in a waiting record is left to it.
    const uint32_t size = std::min<uint32_t>(header.size, packet->GetUsedSize());
    const int32_t room = static_cast<int32_t>(size) - static_cast<int32_t>(kFiEnd);
    // Given a completed argument, the caller does the waking later through WakeCompleted; without
    // one, the local record is used and the owner is woken before returning.
    CompletedRequest own{this, nullptr};
    CompletedRequest& wake = completed != nullptr ? *completed : own;
    wake.user = this;
    // TryStore stands last, so a packet that fails one of the other tests touches no record.
    if (fi.messageType != OrvProtocol::FiMessageType::Response || static_cast<int32_t>(fi.offset) > room ||
        !m_orv_layer || header.to != m_orv_layer->GetSendingAddress() ||
        !m_requests.TryStore(MakeRequestKey(header.from, fi), fi, header, packet, wake)) {
        // Receive parses the FI header again from here; without this it would start reading behind
        // it.
        packet->SetPos(start);
        return false;
    }
    if (completed == nullptr) PendingRequests::Wake(own);
    return true;
}

void FiLayerImpl::WakeCompleted(const CompletedRequest& completed) {
    PendingRequests::Wake(completed);
}

void FiLayerImpl::BuildLocalErrorResponseText(TopStreamPtr& stream, const OrvProtocol::FiHeader& request,
                                              OrvProtocol::FiHeader* fiOut, uint32_t result, uint8_t code,
                                              const std::string& message) {
    OrvProtocol::FiHeader local;
    // Writing through the reference fills the caller's header as well as the packet, so both show
    // the same result.
    OrvProtocol::FiHeader& out = fiOut != nullptr ? *fiOut : local;
    out = request;
    out.messageType = OrvProtocol::FiMessageType::Response;
    out.result = result;

    stream = GetStream();
    // With no stream from the layer, a fresh one is placed past the space of an ORV header, so
    // that the FI header lands where a received packet has it.
    if (!stream) {
        stream = std::make_shared<TopStream>(TopStreamPool::kStreamCapacity);
        stream->SetPos(OrvProtocol::OrvHeader::kSize);
    }
    out.WriteBinaryStream(*stream);
    stream->WriteUInt8(code);
    // A length-prefixed string, cut to the room the stream has left.
    const uint32_t room = stream->GetCapacity() - stream->GetPos();
    // The length field takes 4 bytes: with room for 10, a text of 20 bytes is cut to 6. With less
    // than 4, neither length nor text is written.
    const uint32_t length =
        room < 4 ? 0 : static_cast<uint32_t>(std::min<size_t>(message.size(), static_cast<size_t>(room - 4)));
    if (room >= 4) {
        stream->WriteUInt32(length);
        stream->Write(message.data(), length);
    }
    // The position is left at the error code, where a reader of a real response with offset 0
    // would start.
    stream->SetPos(kFiEnd);
}

size_t FiLayerImpl::PendingCount() {
    return m_requests.WaitingCount();
}

size_t FiLayerImpl::PooledCount() {
    return m_requests.PooledCount();
}

bool FiLayerImpl::SendBlockingRequestImpl(uint16_t address, const OrvProtocol::FiHeader& request,
                                          TopStreamPtr& requestPacket, OrvProtocol::OrvHeader* orvOut,
                                          OrvProtocol::FiHeader* fiOut, TopStreamPtr& response, uint8_t flags) {
    // Returns true just for a response that came back. When it returns false, response holds a
    // locally built error packet and fiOut its header, so the caller can read both outcomes the
    // same way. Emptying it first keeps an old response from passing for a new one.
    response.reset();
    const int64_t key = MakeRequestKey(address, request);
    const uint32_t keyLow = static_cast<uint32_t>(static_cast<uint64_t>(key));

    // The one clock read before the send: the record's start, and the start of the
    // request's time-out, of which sending takes its part.
    const runtime::Deadline deadline =
        runtime::Deadline::From(platform::tickCount(), static_cast<uint32_t>(request.timeout) * 1000u);
    // Take gives null when a request with the same key is still waiting. That record belongs to
    // the other call, so the duplicate path removes nothing. The caller's out headers go into the
    // record and must stay valid until WaitForData has removed it.
    WaitRecord* const waiting = m_requests.Take(key, orvOut, fiOut, deadline.StartTick());
    const bool duplicate = waiting == nullptr;
    if (duplicate) {
        runtime::ConsoleLine("%s: Blocking request key (0x%08x) already in map\n", kSendBlocking, keyLow);
        BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::Failed,
                                OrvProtocol::GenericErrorCode::Local, "Blocking request key (0x%08x) already in map.",
                                keyLow);
        return false;
    }

    if (!requestPacket) {
        Report(std::string(kSendBlocking) + ": SendWait was handed a null top stream buffer!\n", kErrorLevel, 0);
        // The record was taken before this test, so it has to be returned, or the key would stay
        // in use.
        m_requests.GiveBack(m_requests.Remove(key));
        BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::Failed,
                                OrvProtocol::GenericErrorCode::Local, "Request data empty.");
        return false;
    }

    try {
        // Enlisted before the send, so that a loss while it is on its way ends the wait too.
        const bool open = m_link_loss->Enlist(waiting);
        // When Enlist returns false, or there is no layer, nothing is sent. WaitForData runs all
        // the same, because it removes the record and decides which error the caller gets.
        if (m_orv_layer && open) {
            const uint8_t versionFlags = (flags & kWithVersionFlag40) != 0 ? 0x40 : 0;
            // A time-out of 0 becomes the default expiry for the layer, whereas the deadline above
            // was made from the 0 itself.
            const uint32_t expiry = ExpiryOf(request.timeout);
            if ((flags & kUnnumbered) != 0)
                m_orv_layer->SendTo(address, requestPacket, expiry, versionFlags);
            else
                m_orv_layer->Send(address, requestPacket, expiry, versionFlags);
        }
    } catch (...) {
        // The caller sees the exception; the key must not stay taken.
        m_link_loss->Delist(waiting);
        // Comes after Delist, so that the signal holds no pointer to a record that another request
        // may take.
        m_requests.GiveBack(m_requests.Remove(key));
        throw;
    }

    // The send may have been held back by a full link queue: the wait ends at the same
    // deadline, so that the caller is back within the request's time-out.
    const uint32_t r = WaitForData(key, deadline, waiting->event.handle(), orvOut, fiOut, response);
    if (r == kWaitOk) return true;

    runtime::ConsoleLine(runtime::kWithTickCount,
                         L"FiLayerImpl::SendBlockingRequestImpl, Failed WaitForData. Error: %d. \r\n", r);
    // Turns the wait's outcome into the result and text of the local error packet, for example
    // kWaitTimedOut into FiResult::TimeOut.
    switch (r) {
        case kWaitFailed:
            BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::Aborted,
                                    OrvProtocol::GenericErrorCode::Local,
                                    "Waiting for blocking request failed due to invalid wait handle.");
            break;
        case kWaitAborted:
            BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::Aborted,
                                    OrvProtocol::GenericErrorCode::Local, "Request aborted.");
            break;
        case kWaitDisconnected:
            BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::ConnectionLost,
                                    OrvProtocol::GenericErrorCode::Local, "Request aborted when connection lost.");
            break;
        case kWaitTimedOut:
            BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::TimeOut,
                                    OrvProtocol::GenericErrorCode::Local,
                                    "Waiting for blocking request to return timed out.");
            break;
        // kWaitNoResponse has no case of its own and arrives here: the event was set, but no
        // response, abort or loss came with it.
        default:
            BuildLocalErrorResponse(response, request, fiOut, OrvProtocol::FiResult::Failed,
                                    OrvProtocol::GenericErrorCode::Local, "Unknown error. Error code: %d.", r);
            break;
    }

    // Diagnostics only: the error packet is already built, so the caller's result does not depend
    // on tracing.
    if (TraceWanted(kErrorLevel, 0)) {
        if (r == kWaitAborted) {
            runtime::ConsoleLine(runtime::kWithTickCount, "%s: WaitForData was aborted\n", kSendBlocking);
        } else if (r == kWaitDisconnected) {
            runtime::ConsoleLine(runtime::kWithTickCount, "%s: WaitForData was aborted due to disconnect\n",
                                 kSendBlocking);
        } else if (r == kWaitTimedOut) {
            Report(std::string(kSendBlocking) + ": WaitForData timed out! ( I-faceId=" +
                       std::to_string(request.interfaceId) + " MessId=" + std::to_string(request.messageId) +
                       " TO=" + std::to_string(address) + " FROM=" + std::to_string(GetLocalAddress()) + ") \n",
                   kErrorLevel, 0);
        } else {
            Report(std::string(kSendBlocking) + ": WaitForData returned with unsuccessful value (" + std::to_string(r) +
                       ")!\n",
                   kErrorLevel, 0);
        }
    }
    return false;
}

// Waits for the record's event and then works out what set it. Once a record is removed, this
// function owns it, and each path gives it back exactly once.
uint32_t FiLayerImpl::WaitForData(int64_t key, const runtime::Deadline& deadline, platform::Handle event,
                                  OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut,
                                  TopStreamPtr& response) {
    // A lost connection sets the record's own event (and its lost flag): a signal shared by
    // all waiters would end only one of them.
    // The link may let this thread read its own response (and whatever comes before it)
    // instead of being woken by the link's receive thread.
    uint32_t waited = platform::kWaitFailed;
    // If the layer does not take over the wait, the thread sleeps on the event for the time left:
    // of a 5 second time-out, a send that took 2 leaves 3.
    if (!m_orv_layer || !m_orv_layer->WaitReading(event, deadline, &waited))
        waited = platform::waitOne(event, deadline.Remaining());

    // Removed before its fields are read: after this no response can be stored in it, so the
    // checks below see a settled state.
    WaitRecord* const record = m_requests.Remove(key);
    if (record) m_link_loss->Delist(record);
    if (!record) {
        ReportIfTraced(
            std::string(kWaitForData) + ": Blocking send timed out ... no record for outgoing event was found!\r\n",
            kErrorLevel, 0);
        return kWaitTimedOut;
    }

    // A loss kept from before the send ends the request whatever came back meanwhile.
    const bool stored =
        !record->lost_at_start && record->state != 0 && record->response && record->response->GetPos() != 0;
    // Results as if abort and response had events of their own, the abort's first.
    const uint32_t result = waited != platform::kWaitObject0 ? waited
                            : record->aborted                ? platform::kWaitObject0
                                                             : platform::kWaitObject0 + 1;
    // A response stored between the end of the wait and the removal of its record still
    // counts: nobody else would ever see it.
    if (result == platform::kWaitObject0 + 1 || (result == platform::kWaitTimeout && stored)) {
        // A response already stored wins over a loss during the wait, and the caller still gets
        // its data. Only a loss from before the send makes stored false in spite of a response.
        if (!stored && record->lost) {
            runtime::ConsoleLine(runtime::kWithTickCount, L"%S: Blocking send was aborted due to disconnect\r\n",
                                 kWaitForData);
            m_requests.GiveBack(record);
            return kWaitDisconnected;
        }
        if (!stored) {
            ReportIfTraced(
                std::string(kWaitForData) + ": Blocking send returned w. null buf. Code: " + std::to_string(1) + "\n",
                kErrorLevel, 0);
            m_requests.GiveBack(record);
            return kWaitNoResponse;
        }
        // Moved out first, because the record may serve another request as soon as it is given
        // back.
        response = std::move(record->response);
        m_requests.GiveBack(record);
        return kWaitOk;
    }

    uint32_t r = kWaitFailed;
    std::string text;
    if (result == platform::kWaitTimeout && record->lost) {
        // Lost just as the time ran out.
        r = kWaitDisconnected;
        runtime::ConsoleLine(runtime::kWithTickCount, L"%S: Blocking send was aborted due to disconnect\r\n",
                             kWaitForData);
    } else if (result == platform::kWaitTimeout) {
        r = kWaitTimedOut;
        text = std::string(kWaitForData) + ": Blocking send timed out. (" +
               " I-faceId=" + std::to_string(fiOut != nullptr ? fiOut->interfaceId : 0) +
               " MessId=" + std::to_string(fiOut != nullptr ? fiOut->messageId : 0) +
               " To=" + std::to_string(orvOut != nullptr ? orvOut->to : 0) +
               " From=" + std::to_string(orvOut != nullptr ? orvOut->from : 0) + " )";
    } else if (result == platform::kWaitObject0) {
        // Reached when the event was set with the abort flag, even if a response was stored too.
        // An abort that arrives after the wait has already timed out does not come here.
        r = kWaitAborted;
        runtime::ConsoleLine(runtime::kWithTickCount, L"%S: Blocking send was aborted\r\n", kWaitForData);
    } else {
        // Other wait results, such as a failed wait on the event, are grouped here.
        r = kWaitFailed;
        text = std::string(kWaitForData) + ": Blocking send failed on invalid wait-handle";
    }
    // Abort and loss have printed their own lines and left text empty, so just time-outs and
    // failed waits are reported here.
    if (!text.empty()) ReportIfTraced(text, kErrorLevel, 0);
    m_requests.GiveBack(record);
    return r;
}

}  // namespace OrvStack
