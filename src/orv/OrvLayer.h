#pragma once
// The stack node between the FI layer objects above and a link below. Downwards it puts
// the ORV header (addresses, per-connection counter, checksum) in front of every FI
// message; upwards it checks headers and counters, answers requests from unknown senders,
// registers the client in the instrument's router table and hands FI messages to the FI
// layer object of the sender's connection.
//
// Threads: Receive, Register, Deregister and everything they call (the users' Receive,
// Connected and Disconnected) run on the receive-queue thread, which also sends the first
// AddToRouterTable of a link; its retries are sent from the process's shared timer
// thread (runtime/TimerService.h), without waiting for a held-back link queue; Send,
// SendTo, Connect, Disconnect, the setters, the getters, Activate and Deactivate come
// from application threads.
//
// Locks: the state lock guards the connection entries and the FI callback and is held
// while the users are told Connected/Disconnected; it comes before the users' own locks.
// Nobody waits for a send turn while holding the state lock.
//
// Lifetimes: connection entries hold their users by weak reference, and every call into
// one is made through a strong reference taken under the state lock, so a user let go
// meanwhile is destroyed when that call is done (possibly on the receive-queue thread).
// The FI callback (the base object) is held by plain pointer: it clears it and stops
// the receive queue before it goes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orv/IOrvLayerUser.h"
#include "wire/OrvHeader.h"
#include "orv/RawCallback.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "routing/IActivationControl.h"
#include "routing/NetworkNode.h"
#include "runtime/SendTurns.h"
#include "runtime/TimerService.h"
#include "runtime/WorkerThread.h"
#include "serialization/Reporter.h"
#include "serialization/TopStreamPool.h"

namespace OrvStack {

struct ConnectionEntry {
    // Not owned: the user may be let go while a packet for it is on its way, so delivery
    // takes a strong reference under the state lock and calls it outside.
    std::weak_ptr<IOrvLayerUser> callback;
    const IOrvLayerUser* owner = nullptr;  // who connected last; compared, never called
    uint16_t expected_counter = 1;         // counter of the next numbered packet from the remote
    uint16_t sent_counter = 0;             // counter of the last numbered packet sent to it
};

// The host executable's file name, read once by the first layer; empty when unknown.
const std::wstring& OrvProcessName();
const std::string& OrvProcessNameA();

class OrvLayer : public NetworkNode, public IActivationControl {
public:
    static constexpr uint32_t kNodeType = 4;
    static constexpr uint32_t kRegistrationRetryMs = 2010;
    static constexpr uint32_t kRouterMessageExpiryMs = 2000;
    static constexpr uint32_t kDefaultErrorExpiryMs = 1000;

    explicit OrvLayer(uint16_t localAddress);
    ~OrvLayer() override;

    // Configuration. A second non-null callback is refused (false).
    bool SetCallback(IOrvLayerUser* callback);
    bool SetRawCallback(RawCallback* callback);
    void SetLocalAddress(uint16_t address);
    // The router's address while registered, else 0.
    uint16_t GetLocalAddress() const;
    // The address outgoing packets carry as their sender, registered or not: the one
    // answers come back to.
    uint16_t GetSendingAddress() const { return m_local_address.load(); }
    // A pooled stream positioned at 14, behind room for the ORV header.
    TopStreamPtr GetStream();

    // Connection entries: one per remote address with an FI layer object.
    void Connect(uint16_t address, const std::shared_ptr<IOrvLayerUser>& callback, bool resetCounter);
    void Disconnect(uint16_t address);
    // Only while owner is the user that connected the address last: a user that goes
    // late must not take the address from the one that replaced it.
    void Disconnect(uint16_t address, const IOrvLayerUser* owner);

    // The payload is already written behind offset 14. Send numbers the packet over the
    // connection to address (nothing is sent without one); SendTo sends it unnumbered.
    // flags is OR-ed into the version byte.
    void Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags);
    void SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, uint8_t flags);
    using NetworkNode::Send;

    // A blocking request's wait for event (until the deadline), which the link below may
    // spend reading for it (NetworkNode::WaitReading). False without a link: the caller
    // waits itself.
    bool WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result) override;

    // Hands a report to the FI callback's trace path.
    void Trace(const std::string& text, uint32_t level, uint16_t kind);

    // NetworkNode
    void Receive(NetworkQueuePtr source, TopStreamPtr& packet, uint32_t id) override;
    // On the link's receive thread, while nothing waits in the queue: a response that a
    // blocking request waits for goes to it at once. Everything else (events, state
    // changes, packets a raw callback is to see, anything out of the ordinary) is queued.
    bool ReceiveDirect(NetworkQueuePtr source, TopStreamPtr& packet, uint32_t id) override;
    // A D-Event of a run goes up in place, through a window on the run's bytes: nobody
    // keeps an event's stream. Anything else, and every packet a raw callback is to see
    // (it may rewrite the bytes), gets a stream of its own, as a package queued alone.
    void ReceiveRunPacket(const NetworkQueuePtr& source, PacketRun& run, uint32_t index) override;
    void Register(NetworkQueuePtr queue) override;
    void Deregister(NetworkQueuePtr queue) override;
    uint32_t GetNodeType() override { return kNodeType; }
    NetworkQueuePtr GetNetwork() override;

    // IActivationControl. Activate gives 1, or runtime::WorkerThread::kAlreadyExists after the first.
    uint32_t Activate() override;
    void Deactivate() override;
    bool IsActive() override { return m_active.load() != 0; }

    // Not for the stack: what tests look at.
    uint8_t GetProtocolVersion() const { return m_protocol_version.load(); }
    bool GetConnectionEntry(uint16_t address, ConnectionEntry& entry);

protected:
    uint32_t HandleOrvMessage(OrvProtocol::OrvHeader& header, TopStreamPtr& packet);
    void HandleRouterMessage(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet);
    // Never waits for the link queue: a request the queue holds back is skipped (the
    // retry comes). Schedules the next retry.
    void SendAddToRouterTable();
    // The retry, on the timer thread.
    void RetryAddToRouterTable();
    // Runs a registration step; what it throws is reported, as the layer's thread did.
    template <class F>
    void Guarded(F step);
    void SendDefaultErrorResponse(const OrvProtocol::OrvHeader& header, TopStreamPtr& packet);

private:
    // Under the state lock: the connections' users to tell of the registration coming or
    // going, without those that report to the FI callback's client callback.
    std::vector<std::shared_ptr<IOrvLayerUser>> UsersToTell(std::vector<std::shared_ptr<IOrvLayerUser>>& untold);
    // The data packet's header (type 0) from us to address, with its checksum.
    void WriteDataHeader(TopStream& packet, uint16_t address, uint16_t counter, uint8_t flags);
    // A console report line followed by the trace (through the FI callback).
    void Report(const std::string& text, uint32_t level, uint16_t kind);
    const char* ThreadLabel() const { return m_thread_label.load(); }

    const Reporter m_reporter;
    std::map<uint16_t, ConnectionEntry> m_connections;  // under m_state_lock
    IOrvLayerUser* m_fi_callback = nullptr;             // under m_state_lock
    std::atomic<RawCallback*> m_raw_callback{nullptr};
    std::atomic<uint16_t> m_local_address;
    std::atomic<uint8_t> m_registered{0};
    platform::CriticalSection m_state_lock;
    runtime::SendTurns m_send_turns;
    TopStreamPool m_stream_pool;
    std::atomic<uint8_t> m_active{0};
    std::atomic<uint8_t> m_activated_once{0};  // a second queue would cut off the first link
    std::atomic<uint8_t> m_protocol_version{1};
    // The thread name the texts print.
    std::atomic<const char*> m_thread_label{""};
    // The window ReceiveRunPacket shows events through (queue thread only).
    std::shared_ptr<TopStreamWindow> m_run_window = std::make_shared<TopStreamWindow>();
    // Last: its callback uses everything above. Scheduled from link-up to the router's
    // acknowledgement; Deactivate cancels it before the queue goes.
    runtime::TimerEntry m_registration_retry;
};

}  // namespace OrvStack
