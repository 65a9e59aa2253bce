#pragma once
// The TCP link layer: its thread "TcpIpClient" connects to the instrument, builds a
// TcpIpLink on the socket, watches it and reconnects. A refused connection is retried
// every second, a handshake that does not finish within 3 s is dropped and retried, a
// link that ends is replaced at once; another instrument (name or session id) stops the
// thread and asks the client to rebuild its link layer.
//
// Threads: construction, Activate, Deactivate, IsActive, SetLinkCallback and
// GetServerInfo from the client's thread; LinkReady and LinkFailed from the link's
// threads (they only swap the link queue, set events and call the client).
#include <atomic>
#include <cstdint>
#include <string>

#include "link/LinkLayer.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/Socket.h"
#include "routing/QueueMessage.h"
#include "runtime/Thread.h"

namespace OrvStack {

class HandleTraceCallback;

class TcpIpClientImpl : public LinkLayerImpl, public LinkCallback, public Thread {
public:
    static constexpr uint32_t kConnectBackoffMs = 1000;
    static constexpr uint32_t kHandshakeLimitMs = 3000;
    static constexpr uint32_t kConnectSliceMs = 50;  // how often a pending connect looks at the stop event

    // Throws (std::runtime_error) when the socket library cannot start or the address
    // cannot be resolved.
    TcpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                    NetworkQueuePtr network, uint32_t linkTimeMs);
    ~TcpIpClientImpl() override;

    // LinkLayerImpl
    void SetLinkCallback(LinkCallback* callback) override;
    void SetServerInfo(const std::string& text, uint16_t value) override;
    void GetServerInfo(std::string& text, uint16_t& value) override;
    uint32_t Activate() override;
    void RequestStop() override;
    void Deactivate() override;
    bool IsActive() override;
    bool IsLinkUp() override;

    // LinkCallback
    void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) override;
    void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) override;

    // linkTimeMs as (timeout, lost): below 4000 halved, up to 65535 less 2000 and 2000,
    // above that the low and the high 16 bits.
    static void SplitLinkTime(uint32_t linkTimeMs, uint32_t& timeout, uint32_t& lost);
    uint32_t GetTimeout() const { return m_timeout; }
    uint32_t GetLost() const { return m_lost; }

protected:
    uint32_t ThreadMethod() override;

private:
    void RunPass(std::string& expectedName, uint32_t& expectedSession);
    // Connects; false when refused, failed or stopped meanwhile.
    bool Connect(platform::SocketHandle s);
    void ReleaseLinkQueue();
    void Report(const std::string& text);

    uint32_t m_timeout = 0;
    uint32_t m_lost = 0;
    NetworkQueuePtr m_network;
    NetworkQueuePtr m_link_queue;  // under m_lock
    platform::SocketAddress m_address;
    platform::Handle m_stop_event = nullptr;
    platform::Handle m_up_event = nullptr;
    platform::Handle m_down_event = nullptr;
    std::string m_server_info_text;  // under m_lock
    uint16_t m_server_info_value = 0;
    std::atomic<uint8_t> m_run{0};
    LinkCallback* m_client = nullptr;  // under m_lock
    HandleTraceCallback* m_trace_handler;
    uint8_t m_first_up = 1;            // under m_lock
    class MonitoredLink* m_current_link = nullptr;  // under m_lock; the link being watched
    bool m_socket_started = false;
    platform::CriticalSection m_lock;
};

}  // namespace OrvStack
