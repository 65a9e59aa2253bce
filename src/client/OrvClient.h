#pragma once
// The object behind one handle: the protocol stack of one connection (root FI endpoint,
// which owns the ORV layer and its queue), the current link layer built by the link
// factory, the retired link layers, the logical connections to devices, the host's
// callbacks, and the router-assigned local address the host waits for.
//
// Threads: host threads call the public operations; the ORV layer's delivery thread
// calls Receive, Connected and Disconnected (and with them the host's event and state
// callbacks); the ORV layer calls the raw callbacks on the receiving or sending thread;
// link layers call LinkReady and LinkFailed on their own threads.
//
// Locks, each held only briefly and never while waiting for another thread:
//   - connections lock: the device and event-callback maps. Taken on the delivery thread
//     (Receive, inside the ORV and FI layers' delivery), so nothing that may take the FI or
//     ORV layer's locks runs under it.
//   - link lock: the current link pointer and the retired list. Link layers are
//     deactivated (their threads joined) outside it, because a link thread may itself
//     come here to retire its link.
//   - callback lock: held while a host event or state callback runs; Shutdown takes it
//     to clear the callbacks, so that none runs after Shutdown has returned.
// Link layers are never destroyed on their own threads: they are retired and destroyed
// later from a host call.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "client/ClientTraceHandler.h"
#include "client/ILinkLayerFactory.h"
#include "fi/FiLayer.h"
#include "fi/FiLayerCallback.h"
#include "link/LinkLayer.h"
#include "orv/RawCallback.h"
#include "orvclient/orvclient.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"

namespace OrvStack {

class OrvClient : public FiLayerCallback, public RawCallback, public LinkCallback {
public:
    static constexpr uint32_t kHeaderSize = 14;
    static constexpr uint32_t kEventExpiryMs = 5000;
    static constexpr const char* kDeviceAddressZero = "device_address value of 0 is not valid";

    // Throws when the stack cannot be built.
    OrvClient(EventCallback eventCallback, StateCallback stateCallback);
    ~OrvClient() override;
    OrvClient(const OrvClient&) = delete;
    OrvClient& operator=(const OrvClient&) = delete;

    // Install a factory: the first one is only stored; a later one replaces it and, when a
    // link is active, rebuilds the link and waits up to timeoutMs for an address.
    // Results: 0, 4 (no address), 6 (the new link's thread could not be created), 7 (another
    // address than before).
    int32_t SetTcpLink(const char* address, const char* port, uint32_t linkTimeMs, uint32_t timeoutMs);
    int32_t SetUdpLink(const char* address, const char* port, uint32_t linkTimeMs, uint32_t timeoutMs);
    int32_t SetCirronetLink(const char16_t* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                            bool carrierFromRing, uint32_t linkTimeMs, uint32_t timeoutMs);

    // Any factory of link layers (the setters above use this one; tests give their own).
    int32_t InstallFactory(std::shared_ptr<ILinkLayerFactory> factory, uint32_t timeoutMs);

    // Builds a link through the factory and activates it (throws without a factory or
    // when the factory cannot build one). False, after one report, when the delivery
    // thread or the link's thread could not be created: the link is then not built, or
    // retired at once, and nothing of it runs.
    // hostWaits: a host call waits for the address, which only the delivery thread can
    // bring, so that thread is asked for first (a rebuild on the link's own thread leaves
    // it to the queue, which tries again by itself).
    bool BuildLink(bool hostWaits = true);
    int32_t ReplaceLink(uint32_t timeoutMs);
    // The local address, waiting up to timeoutMs (0 = poll) for one; 0 when none came.
    uint16_t WaitForAddress(uint32_t timeoutMs);
    void RetireLink();
    void PurgeRetiredLinks();
    // Whether the calling thread runs one of this connection's host callbacks, where ending
    // the connection would join or destroy what runs the callback; if so, reports that
    // function was refused there.
    bool RefusedInOwnCallback(const char* function);
    // Ends every waiting request (and any later one) with "connection lost", drops the
    // host's event and state callbacks (waiting for one that is running), wakes address
    // waiters, retires the link, and returns once no request is inside any more.
    void Shutdown();

    void SetupConnection(uint16_t deviceAddress, EventCallback eventCallback);
    void DeleteConnection(uint16_t deviceAddress);
    int32_t SendRequest(uint16_t deviceAddress, uint32_t requestLength, const uint8_t* request,
                        uint32_t* responseLength, uint8_t* response, uint32_t useConnection);
    void SendEvent(uint16_t deviceAddress, uint32_t length, const uint8_t* data, uint32_t useConnection);
    bool GetServerProtocolInfo(char* buffer, uint32_t* bufferLength, uint16_t* serverValue);

    void SetRawCallbacks(RawPacketCallback receiveCallback, RawPacketCallback sendCallback);
    ClientTraceHandler& GetTraceHandler() { return m_trace_handler; }

    uint16_t GetLocalAddress() const { return m_local_address.load(); }
    bool HasLink();
    size_t RetiredCount();
    std::shared_ptr<ILinkLayerFactory> GetFactory();

    // FiLayerCallback
    void Receive(const OrvProtocol::OrvHeader& orvHeader, const OrvProtocol::FiHeader& fiHeader,
                 const TopStreamPtr& stream) override;
    void Connected() override;
    void Disconnected() override;

    // RawCallback
    void RawReceived(const NetworkQueuePtr& queue, const TopStreamPtr& stream) override;
    void RawSending(const NetworkQueuePtr& queue, const TopStreamPtr& stream) override;
    bool WantsReceived() const override { return m_raw_receive_callback.load() != nullptr; }

    // LinkCallback
    void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) override;
    void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) override;

private:
    // The one report of a BuildLink that fails, on the console and to the host's trace.
    void ReportNotStarted(const std::string& cause);
    void ShowRaw(RawPacketCallback callback, const TopStreamPtr& stream);
    void CallState(uint16_t address);

    // Counts a request in for its lifetime, so that Shutdown can wait for it to leave.
    class RequestInFlight {
    public:
        explicit RequestInFlight(OrvClient& client);
        ~RequestInFlight();
        RequestInFlight(const RequestInFlight&) = delete;
        RequestInFlight& operator=(const RequestInFlight&) = delete;

    private:
        OrvClient& m_client;
    };

    // First, so it goes last: the delivery thread's tasks and the layers' traces use it.
    ClientTraceHandler m_trace_handler;
    // Set from the FI layer's threads: it outlives them.
    platform::Event m_address_event;
    FiLayer m_fi_layer;
    std::atomic<EventCallback> m_event_callback;
    std::atomic<StateCallback> m_state_callback;
    std::atomic<RawPacketCallback> m_raw_receive_callback{nullptr};
    std::atomic<RawPacketCallback> m_raw_send_callback{nullptr};
    platform::CriticalSection m_callback_lock;
    uint16_t m_reported_address = 0;  // the last address the state callback was given; under m_callback_lock

    platform::CriticalSection m_connections_lock;
    std::map<uint16_t, EventCallback> m_event_callbacks;  // under m_connections_lock
    std::map<uint16_t, FiLayer> m_devices;                // under m_connections_lock

    platform::CriticalSection m_link_lock;
    std::unique_ptr<LinkLayer> m_link;                  // under m_link_lock
    std::vector<std::unique_ptr<LinkLayer>> m_retired;  // under m_link_lock
    std::atomic<bool> m_shut_down{false};

    std::atomic<uint16_t> m_local_address{0};

    platform::CriticalSection m_requests_lock;
    uint32_t m_requests = 0;          // under m_requests_lock
    platform::Event m_requests_done;  // set while no request is inside; changed under m_requests_lock

    // Shared so that a link thread rebuilding through it keeps it alive while the host
    // installs another; the pointer itself is under m_link_lock.
    std::shared_ptr<ILinkLayerFactory> m_factory;
};

}  // namespace OrvStack
