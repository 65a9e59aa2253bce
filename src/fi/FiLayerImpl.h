#pragma once
// The FI layer object of one remote endpoint: the base object (remote address 0) owns the
// ORV layer and gets whatever no other object claims; one device object per remote
// address shares that ORV layer and owns its connection entry. It sends requests and
// events, matches responses with the blocking requests waiting for them, hands every
// other message to the client callback, answers malformed or undeliverable messages and
// turns reports into text traces.
//
// Threads: Receive, Connected and Disconnected run on the ORV layer's receive-queue
// thread; everything else on application threads. The lock guards the client callback
// and is never held while the client callback's Receive runs (the delivery lock is, which
// only SetCallback also takes); the pending requests have a lock of their own: a slow
// callback holds up later messages, not the requests. A blocking request made from
// inside that callback can still only time out: its response waits behind it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "wire/FiHeader.h"
#include "fi/FiLayerCallback.h"
#include "fi/LinkLossSignal.h"
#include "fi/PendingRequests.h"
#include "orv/IOrvLayerUser.h"
#include "orv/OrvLayer.h"
#include "orv/RawCallback.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "routing/IActivationControl.h"
#include "runtime/Deadline.h"
#include "runtime/TextFormat.h"
#include "serialization/HandleTraceCallback.h"
#include "serialization/Reporter.h"

namespace OrvStack {

class FiLayerImpl : public IActivationControl, public IOrvLayerUser, public std::enable_shared_from_this<FiLayerImpl> {
public:
    // Results of WaitForData (Win32 error codes).
    static constexpr uint32_t kWaitOk = 0;
    static constexpr uint32_t kWaitFailed = 6;
    static constexpr uint32_t kWaitNoResponse = 13;
    static constexpr uint32_t kWaitAborted = 1235;
    static constexpr uint32_t kWaitDisconnected = 1251;
    static constexpr uint32_t kWaitTimedOut = 1460;
    static constexpr uint32_t kDefaultExpiryMs = 5000;
    static constexpr uint16_t kTraceCode = 1003;

    // Flag byte of SendBlockingRequestImpl.
    static constexpr uint8_t kUnnumbered = 0x01;
    static constexpr uint8_t kWithVersionFlag40 = 0x04;

    // The base object: a new ORV layer with local address 0.
    FiLayerImpl();
    // A device object for remoteAddress (not 0: throws "remote_address value of 0 is not
    // valid") sharing the parent's ORV layer, callbacks and link-loss signal. The ORV
    // layer holds its users by weak reference, so the object takes its connection entry
    // with Connect(0) once it is shared (the FiLayer facade does).
    FiLayerImpl(uint16_t remoteAddress, const std::shared_ptr<FiLayerImpl>& parent);
    ~FiLayerImpl() override;
    FiLayerImpl(const FiLayerImpl&) = delete;
    FiLayerImpl& operator=(const FiLayerImpl&) = delete;

    // IActivationControl
    uint32_t Activate() override;
    void Deactivate() override;
    bool IsActive() override { return m_active.load() != 0; }

    // IOrvLayerUser
    uint32_t Receive(OrvProtocol::OrvHeader* header, TopStreamPtr& packet) override;
    bool TryCompleteRequest(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet,
                            CompletedRequest* completed) override;
    void WakeCompleted(const CompletedRequest& completed) override;
    void Connected() override;
    void Disconnected() override;
    void Trace(const std::string& text, uint32_t level, uint16_t kind) override;
    bool UsesClientCallback(FiLayerCallback* callback) override;
    FiLayerCallback* GetClientCallback() override;

    // A second non-null callback is refused (false).
    bool SetCallback(FiLayerCallback* callback);
    bool SetTraceCallback(HandleTraceCallback* handler);
    bool SetRawCallback(RawCallback* callback);

    void SetLocalAddress(uint16_t address);
    uint16_t GetLocalAddress();
    TopStreamPtr GetStream();
    NetworkQueuePtr GetNetwork();

    // Address 0 stands for this object's remote address. The object must be shared.
    void Connect(uint16_t address);
    void Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags);
    void SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags);

    // Sends requestPacket (FI header and body behind offset 14) and waits for the
    // response. True: response is the response packet (position 22) and both output
    // headers are filled. False: response is a local error response and fiOut its FI
    // header. The output buffers must stay valid until the call returns.
    bool SendBlockingRequestImpl(uint16_t address, const OrvProtocol::FiHeader& request, TopStreamPtr& requestPacket,
                                 OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut, TopStreamPtr& response,
                                 uint8_t flags);
    // Waits until the request's deadline, which began before the send: the wait gets what
    // sending left of the time-out. One wait on the record's event: a response, a loss and
    // an abort all set it, and the record's flags tell them apart.
    uint32_t WaitForData(int64_t key, const runtime::Deadline& deadline, platform::Handle event,
                         OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut, TopStreamPtr& response);

    // Ends every blocking request of this connection (this object's and its devices') with
    // "connection lost", now and from here on; nothing more is sent for them.
    void CloseRequests();
    // Ends the blocking requests of this object waiting now with "aborted".
    void AbortRequests();

    // The response a failed blocking request gets instead of a real one: fiOut is the
    // request's header as a Response with `result`, the stream holds it and a generic
    // error (code, formatted text) and is positioned at that error.
    template <class... Args>
    void BuildLocalErrorResponse(TopStreamPtr& stream, const OrvProtocol::FiHeader& request,
                                 OrvProtocol::FiHeader* fiOut, uint32_t result, uint8_t code, const char* format,
                                 const Args&... args) {
        BuildLocalErrorResponseText(stream, request, fiOut, result, code, runtime::FormatNarrow(format, args...));
    }

    uint16_t GetRemoteAddress() const { return m_remote_address; }
    const std::shared_ptr<OrvLayer>& GetOrvLayer() const { return m_orv_layer; }

    // Not for the stack: what tests look at.
    size_t PendingCount();
    size_t PooledCount();
    // Responses dropped because they were addressed to another client.
    uint64_t MisaddressedCount() const { return m_misaddressed.load(); }

private:
    void BuildLocalErrorResponseText(TopStreamPtr& stream, const OrvProtocol::FiHeader& request,
                                     OrvProtocol::FiHeader* fiOut, uint32_t result, uint8_t code,
                                     const std::string& message);
    // A console report line, then the trace.
    void Report(const std::string& text, uint32_t level, uint16_t kind);
    // Only when the trace is wanted: a ticked console line, then the trace.
    void ReportIfTraced(const std::string& text, uint32_t level, uint16_t kind);
    // Whether the trace handler wants level-`level` records of the text trace code.
    bool TraceWanted(uint32_t level, uint16_t kind);
    void SendErrorReply(const OrvProtocol::OrvHeader& header, const OrvProtocol::FiHeader& reply, uint8_t code,
                        const char* text);

    const Reporter m_reporter;
    FiLayerCallback* m_client_callback = nullptr;  // under m_lock
    std::atomic<HandleTraceCallback*> m_trace_handler{nullptr};
    const uint16_t m_remote_address;
    std::shared_ptr<OrvLayer> m_orv_layer;
    PendingRequests m_requests;
    platform::CriticalSection m_lock;
    // Held while Receive runs, the client callback's delivery included; taken before m_lock.
    platform::CriticalSection m_delivery_lock;
    // The base object's, shared with its devices.
    std::shared_ptr<LinkLossSignal> m_link_loss;
    std::atomic<uint64_t> m_misaddressed{0};
    std::atomic<uint8_t> m_active{0};
    std::shared_ptr<FiLayerImpl> m_parent;
};

}  // namespace OrvStack
