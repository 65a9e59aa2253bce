#pragma once
// The UDP link layer: its thread "UdpIpClient" makes a socket, builds a UdpIpLink on it
// (up at once) and watches it. A link that ends by itself is replaced by a new socket and
// link, at once when the old one lived a while, else after a second, so that a socket
// that keeps failing is not retried in a tight loop.
//
// The remote end is a dotted IPv4 address and a decimal port; host names are not looked
// up (a name gives 255.255.255.255, where nothing can be sent).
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

class UdpIpClientImpl : public LinkLayerImpl, public LinkCallback, public Thread {
public:
    static constexpr uint32_t kUpLimitMs = 3000;
    static constexpr uint32_t kRebuildBackoffMs = 1000;

    // Throws when the socket library cannot start or the port text holds no number
    // (std::invalid_argument) or one outside 32 bits (std::out_of_range).
    UdpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                    NetworkQueuePtr network);
    ~UdpIpClientImpl() override;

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

    // The port as the C library's stoi reads it (leading blanks, a sign, digits up to the
    // first other character), cut to its low 16 bits.
    static uint16_t ParsePort(const std::string& text);
    const platform::SocketAddress& GetRemote() const { return m_address; }

protected:
    uint32_t ThreadMethod() override;

private:
    void RunPass();
    void ReleaseLinkQueue();
    void Report(const std::string& text);

    NetworkQueuePtr m_network;
    NetworkQueuePtr m_link_queue;  // under m_lock
    platform::SocketAddress m_address;
    platform::Handle m_stop_event = nullptr;
    platform::Handle m_up_event = nullptr;
    platform::Handle m_down_event = nullptr;
    std::string m_server_info_text;  // stays empty: a datagram link has no greeting
    uint16_t m_server_info_value = 0;
    std::atomic<uint8_t> m_run{0};
    LinkCallback* m_client = nullptr;  // under m_lock
    HandleTraceCallback* m_trace_handler;
    uint8_t m_first_up = 1;  // under m_lock
    platform::SocketHandle m_socket = platform::kInvalidSocket;  // client thread only
    bool m_socket_started = false;
    platform::CriticalSection m_lock;
};

}  // namespace OrvStack
