#pragma once
// The lowest stack node over a stream transport. It frames ORV packets and its own
// control messages, runs the greeting (identity check, time-out and version negotiation,
// session token) with the other end, pings, declares the link lost when the other end
// falls silent, and tells its owner when the link comes up and goes down. A derived class
// supplies the transport (read one frame, write bytes, close).
//
// Threads: the receive thread (above normal priority) reads frames, handles control
// messages and hands packets up; the ping thread pings and watches the silence limit; the
// node's queue thread sends the packets of the node above through Receive. The owner's
// thread constructs, activates, stops and destroys the link. LinkReady and LinkFailed on
// the owner arrive on the receive, ping or queue thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "link/LinkLayer.h"
#include "link/MonitoringMessages.h"
#include "link/TraceHelper.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "routing/NetworkNode.h"
#include "serialization/TopStreamPool.h"

namespace OrvStack {

class HandleTraceCallback;

class MonitoredLink : public NetworkNode {
public:
    enum Side : uint32_t { kCallingSide = 1, kAnsweringSide = 2 };
    enum Result : uint32_t {
        kResultNone = 0,
        kResultWrongInstrument = 1,
        kResultSessionMismatch = 2,
        kResultPingLost = 3,
        kResultException = 4,
    };
    static constexpr uint32_t kNodeType = 8;
    static constexpr uint16_t kTraceId = 1003;

    MonitoredLink(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network, LinkCallback* owner,
                  uint32_t side, uint8_t lenientHeaders, uint8_t maximumVersion, uint8_t priorityType);
    ~MonitoredLink() override;

    using NetworkNode::Send;

    // NetworkNode
    void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    void Deregister(NetworkQueuePtr network) override;
    uint32_t GetNodeType() override { return kNodeType; }
    NetworkQueuePtr GetNetwork() override;

    virtual void OnReceivedMonitoredData(uint8_t kindByte, TopStreamPtr& data);
    // Reads one frame: the 4 frame-header bytes and the 14 payload-header bytes into
    // header, the whole payload into data. Sets last receive whenever bytes arrive. False
    // ends the receive thread.
    virtual bool GetNextMessageFrame(TopStream& header, TopStream& data) = 0;
    // Bytes taken (>= 0) or negative on failure. frameStart marks the 4 header bytes.
    virtual int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) = 0;
    virtual uint32_t GetLastErrorCode() = 0;
    // Closes the transport so that a blocked read returns.
    virtual void CloseConnection() = 0;
    virtual void Close() = 0;
    virtual void LinkConnected();
    virtual void LinkDisconnected();
    virtual void OpenQueue();
    virtual void CloseQueue();

    void SetTimeouts(uint32_t local, uint32_t remote, uint32_t lost);
    // Calling side: the identity a reconnection must meet again.
    void SetExpectedPeer(const std::string& name, uint32_t sessionId);
    // Answering side: the server info this end introduces itself with.
    void SetServerInfo(const std::string& text, uint16_t value);
    // Answering side: station name and session id other than the process's own (for
    // simulators). Ignored on the calling side.
    void SetOwnIdentity(const std::string& name, uint32_t sessionId);
    void GetPeerIdentity(std::string& name, uint32_t& sessionId);
    void GetServerInfo(std::string& text, uint16_t& value);

    uint32_t GetResult() const { return m_result.load(); }
    void SetResult(uint32_t code) { m_result.store(code); }
    bool IsConnected() const { return m_connected.load() != 0; }
    platform::Handle GetReceiveThread() const { return m_receive_thread; }

    uint32_t Activate();
    bool Send(uint8_t kind, uint8_t version, TopStreamPtr data, uint32_t tag);
    void SendGreet(uint32_t interval);
    void Stop();

    // What the link runs with (for owners and tests).
    OrvProtocol::MonitorTimeout GetNegotiated();
    uint8_t GetVersion() const { return m_version.load(); }
    uint32_t GetLinkId() const { return m_link_id; }
    // For simulators: the ping thread keeps watching the other end but sends nothing.
    void SetPingsSuppressed(bool suppressed) { m_pings_suppressed.store(suppressed); }

protected:
    // Called for every frame written or accepted (after its checks), for diagnostics.
    virtual void OnFrame(bool sent, uint8_t kindByte, uint8_t version, const TopStream& data);

    uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    bool IsRunning() const { return m_running.load() != 0; }
    void SetRunning(uint32_t value) { m_running.store(value); }
    // Called by derived links whenever bytes of a frame arrive.
    void TouchLastReceive();
    void SendGoodbye();

    TraceHelper m_trace;

private:
    static uint32_t ReceiveThreadEntry(void* self);
    static uint32_t PingThreadEntry(void* self);
    uint32_t ReceiveThread();
    uint32_t PingThread();

    bool HandleControlMessage(TopStreamPtr& data);
    void HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data);
    void StartPingThread();
    void StopPingThread();

    bool SendControl(uint8_t code, VondSerializeRoot* body, uint8_t version);
    bool SendWhoAreYou();
    bool SendNegotiate();
    bool SendAgree();
    bool SendPing();
    void ResetCounters();

    std::atomic<uint32_t> m_running{0};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_disconnected{1};
    const uint32_t m_link_id;
    std::atomic<uint32_t> m_last_send;
    std::atomic<uint32_t> m_last_receive{0};
    platform::CriticalSection m_send_lock;
    uint32_t m_last_greet = 0;  // under the send lock
    std::atomic<uint32_t> m_token{0};

    platform::CriticalSection m_thread_lock;  // the ping thread handle
    platform::Handle m_ping_thread = nullptr;
    uint32_t m_ping_thread_id = 0;
    platform::Handle m_receive_thread = nullptr;
    uint32_t m_receive_thread_id = 0;
    platform::Handle m_ping_event = nullptr;

    const uint32_t m_side;
    LinkCallback* const m_owner;
    TopStreamPool m_pool;

    platform::CriticalSection m_identity_lock;  // identity, negotiated and configured values
    OrvProtocol::MonitorTimeout m_negotiated;
    OrvProtocol::MonitorTimeout m_configured;
    OrvProtocol::MonitoredWhoAreYou m_identity;
    std::string m_host_name;

    std::atomic<uint32_t> m_result{kResultNone};
    std::atomic<uint8_t> m_first_up{1};
    bool m_shutdown_pending = true;
    const uint8_t m_lenient;
    const uint8_t m_maximum_version;
    std::atomic<uint8_t> m_version{0};
    uint16_t m_send_counter = 0;      // under the send lock
    uint16_t m_expected_counter = 0;  // receive thread only
    uint16_t m_discarded = 0;         // receive thread only
    std::atomic<bool> m_pings_suppressed{false};
};

}  // namespace OrvStack
