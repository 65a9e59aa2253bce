#pragma once
// The radio link layer of one connection. It does not own its transport: every
// connection of the process on one COM port shares one CirronetLink through the shared
// link registry and is told apart on the air by its connection index (0 to 6, unique on
// the computer for the port), which travels in the tag nibble of its frames. Its thread
// "CirronetLink" obtains the shared link, waits for the carrier, greets the instrument,
// gives the handshake 3 s, watches the link and starts over; a radio that cannot be
// opened is retried about every 2.1 s.
//
// Threads: construction, Activate, Deactivate, IsActive, SetLinkCallback and
// GetServerInfo from the client's thread (Deactivate also from this layer's own thread
// through the client, when another instrument answered). The shared link's receive thread
// calls LinkReady, LinkFailed, Attach, Detach and Forward; they only set events, swap the
// link queue and call the client or the layer above. Receive runs on the ORV layer's
// sending thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "link/LinkLayer.h"
#include "platform/CriticalSection.h"
#include "platform/OwnedHandle.h"
#include "radio/ConnectionIndex.h"
#include "routing/IForwardNetworkNode.h"
#include "routing/NetworkNode.h"
#include "runtime/TextFormat.h"
#include "runtime/WorkerThread.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

class CirronetLink;

class CirronetLinkImpl : public LinkLayerImpl,
                         public LinkCallback,
                         public COrvConnectionIndex<unsigned char>,
                         public NetworkNode,
                         public IForwardNetworkNode {
public:
    static constexpr uint32_t kIndexCount = 7;
    static constexpr uint32_t kGreetIntervalMs = 3000;
    static constexpr uint32_t kHandshakeLimitMs = 3000;
    static constexpr uint32_t kCycleWaitMs = 2000;
    static constexpr uint32_t kRetryWaitMs = 100;
    static constexpr uint32_t kNodeType = 0xFFFFFFFFu;
    static constexpr size_t kTraceTextLimit = 65531;
    static constexpr const char* kComportNull = "CirronetLinkImpl::CirronetLinkImpl() comportName is null.";
    static constexpr const char* kNetworkInvalid =
        "CirronetLinkImpl::CirronetLinkImpl() networkNumber is invalid. Expected value between 0 to 63 or -1.";

    // Throws for a null comportName or a network number outside 0..63 and 255. A
    // connection index that cannot be claimed is only reported (the thread tries again).
    CirronetLinkImpl(HandleTraceCallback* traceHandler, const char16_t* comportName, uint8_t networkNumber,
                     uint8_t lockoutKey, NetworkQueuePtr network, uint32_t linkTimeMs, uint32_t side,
                     uint32_t carrierFromRing, void* reserved, uint8_t priorityType);
    ~CirronetLinkImpl() override;

    // linkTimeMs as (timeout, lost) so that timeout + lost, the link's silence limit,
    // comes to about linkTimeMs; above 0xFFFF the low and the high 16 bits.
    static void SplitLinkTime(uint32_t linkTimeMs, uint32_t& timeout, uint32_t& lost);
    static bool NetworkNumberValid(uint8_t networkNumber) { return static_cast<uint8_t>(networkNumber + 1) <= 64; }

    // LinkLayerImpl
    void SetLinkCallback(LinkCallback* callback) override;
    void SetServerInfo(const std::string& text, uint16_t value) override;
    void GetServerInfo(std::string& text, uint16_t& value) override;
    uint32_t Activate() override;
    void RequestStop() override;
    void Deactivate() override;
    bool IsActive() override;
    bool IsLinkUp() override;

    // LinkCallback (from the shared link, through its replicator)
    void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) override;
    void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) override;

    // NetworkNode: packets from the layer above go to the shared link tagged with the index.
    void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    uint32_t GetNodeType() override { return kNodeType; }

    // IForwardNetworkNode
    void Attach() override;
    void Detach() override;
    void Forward(NetworkQueuePtr source, TopStreamPtr data, uint32_t id) override;

    // print != 0: also to standard output, and without asking the handler first.
    template <class... Args>
    void ReportLinkTrace(uint32_t print, uint32_t level, const char* format, const Args&... args) {
        if (print == 0 && !TraceWanted(level)) return;
        DeliverLinkTrace(print, level, runtime::FormatNarrow(format, args...));
    }

    uint32_t GetTimeout() const { return m_timeout; }
    uint32_t GetLost() const { return m_lost; }
    const std::wstring& GetComPort() const { return m_com_port; }
    uint8_t GetNetworkNumber() const { return m_network_number; }
    uint8_t GetLockoutKey() const { return m_lockout_key; }
    uint32_t GetCarrierFromRing() const { return m_carrier_from_ring; }
    std::shared_ptr<CirronetLink> GetSharedLinkForTesting();

private:
    void ClientSide();
    void RunCycle(std::string& expectedName, uint32_t& expectedSession);
    void RunPasses(CirronetLink& link, std::string& expectedName, uint32_t& expectedSession);
    // Another instrument answered: stop, and have the client rebuild its link layer.
    void GiveUp(const char* message);
    void SetSharedLink(std::shared_ptr<CirronetLink> link);
    void ReleaseLinkQueue();
    NetworkQueuePtr GetLinkQueue();
    bool TraceWanted(uint32_t level);
    void DeliverLinkTrace(uint32_t print, uint32_t level, std::string text);
    // Waits on the stop event; true when it is set.
    bool StopWait(uint32_t milliseconds);

    platform::Event m_up_event;
    platform::Event m_down_event;
    uint32_t m_timeout = 0;
    uint32_t m_lost = 0;
    platform::CriticalSection m_lock;
    NetworkQueuePtr m_link_queue;                 // under m_lock
    std::shared_ptr<CirronetLink> m_shared_link;  // under m_lock
    const uint32_t m_side;
    std::wstring m_com_port;
    std::atomic<uint32_t> m_run{0};
    LinkCallback* m_client = nullptr;  // under m_lock
    HandleTraceCallback* const m_trace_handler;
    std::atomic<uint8_t> m_first_up{1};
    const uint8_t m_network_number;
    const uint8_t m_lockout_key;
    const uint32_t m_carrier_from_ring;
    std::string m_server_info_text;  // under m_lock
    uint16_t m_server_info_value = 0;
    platform::CriticalSection m_trace_lock;  // serializes ReportLinkTrace
    // Last: stopped before anything above goes. Its stop event is this layer's.
    runtime::WorkerThread m_thread;
};

}  // namespace OrvStack
