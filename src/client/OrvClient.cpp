#include "client/OrvClient.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/HostCallbackScope.h"
#include "client/OrvClientCirronet.h"
#include "client/OrvClientTcp.h"
#include "wire/GenericError.h"
#include "platform/Socket.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/WorkerThread.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

OrvClient::OrvClient(EventCallback eventCallback, StateCallback stateCallback)
    : m_trace_handler(this),
      m_address_event(platform::EventReset::Manual, false, "OrvStack::OrvClient::OrvClient: CreateEvent() failed."),
      m_event_callback(eventCallback),
      m_state_callback(stateCallback),
      m_requests_done(platform::EventReset::Manual, true, "OrvStack::OrvClient::OrvClient: CreateEvent() failed.") {
    try {
        m_fi_layer.SetCallback(this);
        m_fi_layer.SetTraceCallback(&m_trace_handler);
        m_fi_layer.SetRawCallback(this);
        m_fi_layer.Activate();
        // Traces of the shared timer thread reach the host on the ORV layer's delivery
        // thread. The queue is held here, not looked up per trace: it stays the same
        // until the FI layer is deactivated, and then refuses what is posted.
        const NetworkQueuePtr delivery = m_fi_layer.GetNetwork();
        if (delivery) {
            m_trace_handler.SetDeferral([delivery, handler = &m_trace_handler] {
                return delivery->Post([handler] { handler->DeliverDeferred(); });
            });
        }
    } catch (...) {
        m_trace_handler.SetDeferral(nullptr);
        m_fi_layer.SetCallback(nullptr);
        m_fi_layer.Deactivate();
        throw;
    }
}

OrvClient::~OrvClient() {
    Shutdown();
    PurgeRetiredLinks();
    std::map<uint16_t, FiLayer> devices;
    {
        CLock lock(&m_connections_lock);
        devices.swap(m_devices);
        m_event_callbacks.clear();
    }
    devices.clear();
    m_fi_layer.SetCallback(nullptr);
    // Waits for a timer trace that is posting now; the queue's reference goes with it.
    // Traces of the timer thread from here on are kept, not delivered: the delivery
    // thread is about to end.
    m_trace_handler.SetDeferral(nullptr);
    // The ORV layer's threads end here, so nothing calls into this object any more.
    m_fi_layer.Deactivate();
    m_fi_layer.SetRawCallback(nullptr);
    std::shared_ptr<ILinkLayerFactory> factory;
    {
        CLock lock(&m_link_lock);
        factory.swap(m_factory);
    }
    // Outside the lock: the factory may hold the last reference to a queue, whose end
    // waits for anyone still handing it a message.
}

std::shared_ptr<ILinkLayerFactory> OrvClient::GetFactory() {
    CLock lock(&m_link_lock);
    return m_factory;
}

int32_t OrvClient::SetTcpLink(const char* address, const char* port, uint32_t linkTimeMs, uint32_t timeoutMs) {
    return InstallFactory(
        std::make_shared<OrvClientTcp>(address, port, &m_trace_handler, m_fi_layer.GetNetwork(), linkTimeMs),
        timeoutMs);
}

int32_t OrvClient::SetUdpLink(const char* address, const char* port, uint32_t linkTimeMs, uint32_t timeoutMs) {
    return InstallFactory(
        std::make_shared<OrvClientUdp>(address, port, &m_trace_handler, m_fi_layer.GetNetwork(), linkTimeMs),
        timeoutMs);
}

int32_t OrvClient::SetCirronetLink(const char16_t* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                   bool carrierFromRing, uint32_t linkTimeMs, uint32_t timeoutMs) {
    return InstallFactory(std::make_shared<OrvClientCirronet>(comportName, networkNumber, lockoutKey, carrierFromRing,
                                                              &m_trace_handler, m_fi_layer.GetNetwork(), linkTimeMs),
                          timeoutMs);
}

int32_t OrvClient::InstallFactory(std::shared_ptr<ILinkLayerFactory> factory, uint32_t timeoutMs) {
    bool hadFactory = false;
    {
        CLock lock(&m_link_lock);
        hadFactory = static_cast<bool>(m_factory);
        m_factory.swap(factory);
    }
    factory.reset();  // the old one, outside the lock
    if (!hadFactory) return ORV_RESULT_OK;
    m_address_event.Reset();
    bool active = false;
    {
        CLock lock(&m_link_lock);
        active = m_link && m_link->IsActive();
    }
    if (active) return ReplaceLink(timeoutMs);
    return ORV_RESULT_OK;
}

bool OrvClient::BuildLink(bool hostWaits) {
    const std::shared_ptr<ILinkLayerFactory> factory = GetFactory();
    if (!factory) throw std::runtime_error("OrvStack::OrvClient::BuildLink: no link factory.");
    // The link-up and the address come through the delivery thread, which starts on
    // demand: one that cannot be had now would leave the activation waiting for nothing.
    if (const NetworkQueuePtr delivery = m_fi_layer.GetNetwork();
        hostWaits && delivery && !delivery->StartThreadNow()) {
        ReportNotStarted("the delivery thread could not be created");
        return false;
    }
    std::unique_ptr<LinkLayer> link = factory->CreateLinkLayer();
    if (!link) throw std::runtime_error("OrvStack::OrvClient::BuildLink: no link layer.");
    LinkLayer* const built = link.get();
    built->SetLinkCallback(this);
    std::unique_ptr<LinkLayer> previous;
    {
        CLock lock(&m_link_lock);
        previous = std::move(m_link);
        m_link = std::move(link);
    }
    if (previous) {
        // Built twice without a retire in between: the older one must not keep running.
        previous->Deactivate();
        CLock lock(&m_link_lock);
        m_retired.push_back(std::move(previous));
    }
    // The link stays owned by m_link (or the retired list); only its host-side start runs
    // here, and a concurrent retire deactivates it again.
    const uint32_t started = built->Activate();
    if (started != runtime::WorkerThread::kOutOfMemory && started != LinkLayerImpl::kNoSocket) return true;
    // Without its thread or socket the link would never come up: waiting for an address
    // would only end in a time-out that hides the cause.
    if (started == LinkLayerImpl::kNoSocket)
        ReportNotStarted("the link's socket could not be created (" +
                         platform::socketErrorText(platform::lastSocketError()) + ")");
    else
        ReportNotStarted("the link's thread could not be created (" + std::to_string(started) + ")");
    RetireLink();
    return false;
}

void OrvClient::ReportNotStarted(const std::string& cause) {
    const std::string text = "OrvStack::OrvClient::BuildLink: " + cause + "; the link is not started";
    runtime::ConsoleLine(runtime::kWithTickCount, "%s\n", text);
    TraceTextRecord(&m_trace_handler, kErrorLevel, 0, text);
}

int32_t OrvClient::ReplaceLink(uint32_t timeoutMs) {
    const uint16_t before = m_local_address.load();
    RetireLink();
    const bool built = BuildLink();
    PurgeRetiredLinks();
    if (!built) return ORV_RESULT_INTERNAL;
    if (m_local_address.load() == 0 && m_address_event.Wait(timeoutMs) != platform::kWaitObject0)
        return ORV_RESULT_LINK_DOWN;
    const uint16_t now = m_local_address.load();
    if (now == 0) return ORV_RESULT_LINK_DOWN;
    if (before != 0 && before != now) return ORV_RESULT_ADDRESS_CHANGED;
    return ORV_RESULT_OK;
}

uint16_t OrvClient::WaitForAddress(uint32_t timeoutMs) {
    PurgeRetiredLinks();
    const uint16_t a = m_local_address.load();
    if (a != 0 || m_shut_down.load()) return a;
    if (m_address_event.Wait(timeoutMs) != platform::kWaitObject0) return 0;
    return m_local_address.load();
}

void OrvClient::RetireLink() {
    m_local_address.store(0);
    std::unique_ptr<LinkLayer> link;
    {
        CLock lock(&m_link_lock);
        link = std::move(m_link);
    }
    if (!link) return;
    // Outside the lock: stopping the link joins its thread, which may be on its way here.
    link->Deactivate();
    CLock lock(&m_link_lock);
    m_retired.push_back(std::move(link));
}

void OrvClient::PurgeRetiredLinks() {
    // One at a time, in the order they were retired, so that nothing is allocated: this
    // runs in the destructor too, and on every request (where nothing is retired).
    for (;;) {
        std::unique_ptr<LinkLayer> link;
        {
            CLock lock(&m_link_lock);
            if (m_retired.empty()) return;
            link = std::move(m_retired.front());
            m_retired.erase(m_retired.begin());
        }
        link->Deactivate();
    }
}

OrvClient::RequestInFlight::RequestInFlight(OrvClient& client) : m_client(client) {
    CLock lock(&m_client.m_requests_lock);
    if (m_client.m_requests++ == 0) m_client.m_requests_done.Reset();
}

OrvClient::RequestInFlight::~RequestInFlight() {
    CLock lock(&m_client.m_requests_lock);
    if (--m_client.m_requests == 0) m_client.m_requests_done.Set();
}

bool OrvClient::RefusedInOwnCallback(const char* function) {
    if (!HostCallbackScope::Inside(this)) return false;
    const std::string text = std::string(function) +
                             ": called from a callback of the connection it would end; refused (call it from a "
                             "thread of the host's own)";
    runtime::ConsoleLine(runtime::kWithTickCount, "%s\n", text);
    // Not from a trace callback of this connection: the report would call it again.
    if (!HostCallbackScope::InsideTrace(this)) TraceTextRecord(&m_trace_handler, kErrorLevel, 0, text);
    return true;
}

void OrvClient::Shutdown() {
    m_shut_down.store(true);
    // First, so that a request made from a running event callback ends too and the
    // callback lock below is not held up for its whole time-out.
    m_fi_layer.CloseRequests();
    {
        // Waits for an event or state callback that is running now.
        CLock lock(&m_callback_lock);
        m_event_callback.store(nullptr);
        m_state_callback.store(nullptr);
    }
    m_local_address.store(0);
    m_address_event.Set();
    RetireLink();
    // Every request ends at once now; this waits only for them to leave.
    m_requests_done.Wait(platform::kInfinite);
}

bool OrvClient::HasLink() {
    CLock lock(&m_link_lock);
    return static_cast<bool>(m_link);
}

size_t OrvClient::RetiredCount() {
    CLock lock(&m_link_lock);
    return m_retired.size();
}

void OrvClient::SetupConnection(uint16_t deviceAddress, EventCallback eventCallback) {
    if (deviceAddress == 0) throw std::runtime_error(kDeviceAddressZero);
    // The endpoint is made and connected outside the connections lock: both take the FI
    // and ORV layers' locks, inside whose delivery Receive takes the connections lock. No
    // other lock is held here either, since an event callback (running on the delivery
    // thread) may itself set up a connection. Two calls racing for one address still end
    // with the stored endpoint connected: each connects it last.
    std::optional<FiLayer> candidate(std::in_place, deviceAddress, m_fi_layer);
    std::optional<FiLayer> stored;
    {
        CLock lock(&m_connections_lock);
        auto it = m_devices.find(deviceAddress);
        if (it == m_devices.end()) it = m_devices.emplace(deviceAddress, *candidate).first;
        stored.emplace(it->second);
    }
    // A second endpoint for the address is discarded (which takes the address off the
    // ORV layer), then the stored one connects again.
    candidate.reset();
    stored->Connect(0);
    CLock lock(&m_connections_lock);
    m_event_callbacks.erase(deviceAddress);
    if (eventCallback != nullptr) m_event_callbacks.emplace(deviceAddress, eventCallback);
}

void OrvClient::DeleteConnection(uint16_t deviceAddress) {
    std::optional<FiLayer> removed;
    {
        CLock lock(&m_connections_lock);
        const auto it = m_devices.find(deviceAddress);
        if (it != m_devices.end()) {
            removed.emplace(it->second);
            m_devices.erase(it);
        }
        m_event_callbacks.erase(deviceAddress);
    }
    removed.reset();  // outside the lock, for the same reason as in SetupConnection
}

int32_t OrvClient::SendRequest(uint16_t deviceAddress, uint32_t requestLength, const uint8_t* request,
                               uint32_t* responseLength, uint8_t* response, uint32_t useConnection) {
    const RequestInFlight inFlight(*this);
    TopStreamPtr stream = m_fi_layer.GetStream();
    if (!stream) throw std::runtime_error("OrvStack::OrvClient::SendRequest: no stream.");
    stream->Write(request, requestLength);
    stream->SetPos(kHeaderSize);
    OrvProtocol::FiHeader header;
    header.ParseBinaryStream(*stream);

    std::optional<FiLayer> device;
    {
        CLock lock(&m_connections_lock);
        const auto it = m_devices.find(deviceAddress);
        if (it != m_devices.end()) device.emplace(it->second);
    }
    FiLayer& endpoint = device ? *device : m_fi_layer;

    if (header.interfaceId != 0) {
        OrvProtocol::OrvHeader orvOut;
        OrvProtocol::FiHeader fiOut;
        TopStreamPtr answer;
        const bool ok = endpoint.SendBlockingRequest(deviceAddress, header, stream, &orvOut, &fiOut, answer,
                                                     useConnection != 0, false);
        *responseLength = 0;
        if (answer) {
            const uint32_t used = answer->GetUsedSize();
            const uint32_t n = used > kHeaderSize ? used - kHeaderSize : 0;
            answer->SetPos(kHeaderSize);
            answer->Read(response, n);
            *responseLength = n;
        }
        return ok ? 0 : 1;
    }

    // Interface 0 names no interface: answer locally with a protocol error.
    header.result = OrvProtocol::FiResult::ProtocolError;
    const OrvProtocol::GenericError error(5, "");
    TopStreamPtr local = m_fi_layer.GetStream();
    if (!local) throw std::runtime_error("OrvStack::OrvClient::SendRequest: no stream.");
    local->SetPos(kHeaderSize);
    header.WriteBinaryStream(*local);
    error.WriteBinaryStream(*local);
    const uint32_t n = local->GetUsedSize() - kHeaderSize;
    std::memcpy(response, local->GetBuffer() + kHeaderSize, n);
    *responseLength = n;
    return ORV_RESULT_OUT_OF_RANGE;  // 5: the request named interface 0
}

void OrvClient::SendEvent(uint16_t deviceAddress, uint32_t length, const uint8_t* data, uint32_t useConnection) {
    TopStreamPtr stream = m_fi_layer.GetStream();
    if (!stream) throw std::runtime_error("OrvStack::OrvClient::SendEvent: no stream.");
    stream->SetPos(kHeaderSize);
    stream->Write(data, length);
    if (useConnection != 0)
        m_fi_layer.Send(deviceAddress, stream, kEventExpiryMs, false, false);
    else
        m_fi_layer.SendTo(deviceAddress, stream, kEventExpiryMs, false, false);
}

bool OrvClient::GetServerProtocolInfo(char* buffer, uint32_t* bufferLength, uint16_t* serverValue) {
    if (buffer == nullptr || bufferLength == nullptr || serverValue == nullptr) {
        if (bufferLength != nullptr) *bufferLength = 0;
        return false;
    }
    std::string text;
    uint16_t value = 0;
    {
        CLock lock(&m_link_lock);
        if (!m_link) {
            *bufferLength = 0;
            return false;
        }
        m_link->GetServerInfo(text, value);
    }
    const uint32_t capacity = *bufferLength;
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::memcpy(buffer, text.data(), std::min(length, capacity));
    if (length < capacity)
        buffer[length] = '\0';
    else if (capacity != 0)
        buffer[capacity - 1] = '\0';
    *bufferLength = length;
    *serverValue = value;
    return true;
}

void OrvClient::SetRawCallbacks(RawPacketCallback receiveCallback, RawPacketCallback sendCallback) {
    m_raw_receive_callback.store(receiveCallback);
    m_raw_send_callback.store(sendCallback);
}

void OrvClient::Receive(const OrvProtocol::OrvHeader& orvHeader, const OrvProtocol::FiHeader& fiHeader,
                        const TopStreamPtr& stream) {
    if (fiHeader.messageType != OrvProtocol::FiMessageType::DEvent || !stream) return;
    EventCallback callback = nullptr;
    {
        CLock lock(&m_connections_lock);
        const auto it = m_event_callbacks.find(orvHeader.from);
        callback = it != m_event_callbacks.end() ? it->second : m_event_callback.load();
    }
    if (callback == nullptr) return;
    const uint32_t used = stream->GetUsedSize();
    if (used < kHeaderSize) return;
    CLock lock(&m_callback_lock);
    if (m_shut_down.load()) return;
    const HostCallbackScope scope(this, HostCallbackScope::Kind::Delivery);
    callback(orvHeader.from, static_cast<int32_t>(used - kHeaderSize), stream->GetBuffer() + kHeaderSize);
}

void OrvClient::CallState(uint16_t address) {
    CLock lock(&m_callback_lock);
    if (m_shut_down.load()) return;
    // The host hears of changes only: links that drop before the router answered would
    // otherwise report 0 again and again.
    if (address == m_reported_address) return;
    m_reported_address = address;
    const StateCallback callback = m_state_callback.load();
    if (callback == nullptr) return;
    const HostCallbackScope scope(this, HostCallbackScope::Kind::Delivery);
    callback(address);
}

void OrvClient::Connected() {
    const uint16_t a = m_fi_layer.GetLocalAddress();
    if (a == 0 || a == m_local_address.load()) return;
    m_local_address.store(a);
    m_address_event.Set();
    CallState(a);
}

void OrvClient::Disconnected() {
    m_local_address.store(0);
    m_address_event.Reset();
    CallState(0);
}

void OrvClient::ShowRaw(RawPacketCallback callback, const TopStreamPtr& stream) {
    if (callback == nullptr || !stream) return;
    uint32_t replacementLength = 0;
    const uint8_t* replacement = nullptr;
    {
        const HostCallbackScope scope(this, HostCallbackScope::Kind::Delivery);
        callback(stream->GetUsedSize(), stream->GetBuffer(), &replacementLength, &replacement);
    }
    if (replacement == nullptr) return;
    const uint32_t position = stream->GetPos();
    stream->SetPos(0);
    stream->Write(replacement, replacementLength);
    stream->SetPos(position);
}

void OrvClient::RawReceived(const NetworkQueuePtr&, const TopStreamPtr& stream) {
    ShowRaw(m_raw_receive_callback.load(), stream);
}

void OrvClient::RawSending(const NetworkQueuePtr&, const TopStreamPtr& stream) {
    ShowRaw(m_raw_send_callback.load(), stream);
}

void OrvClient::LinkReady(NetworkQueuePtr, uint8_t) {}

void OrvClient::LinkFailed(NetworkQueuePtr, uint8_t rebuild) {
    if (rebuild == 0 || m_shut_down.load()) return;
    // On the link's own thread: retire it (it is destroyed later from a host call) and
    // build a fresh one, which starts again without an expected instrument identity.
    try {
        RetireLink();
        m_fi_layer.SetLocalAddress(0);
        // One that cannot start has said so; the host finds the connection down.
        BuildLink(false);
    } catch (const std::exception& e) {
        TraceTextRecord(&m_trace_handler, kErrorLevel, 0,
                        std::string("Caught exception in OrvStack::OrvClient::LinkFailed: ") + e.what());
    }
}

}  // namespace OrvStack
