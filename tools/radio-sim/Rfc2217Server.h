#pragma once
// An RFC 2217 port server on loopback in front of one simulated radio module. It serves
// one client at a time: a second connection is closed at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "RadioModuleSim.h"
#include "platform/Socket.h"

namespace radiosim {

class Rfc2217Server {
public:
    explicit Rfc2217Server(RadioModuleSim& module);
    ~Rfc2217Server();
    Rfc2217Server(const Rfc2217Server&) = delete;
    Rfc2217Server& operator=(const Rfc2217Server&) = delete;

    // Listens on 127.0.0.1 (or ::1 with ipv6) at port (0: a free one). False on failure.
    bool Start(uint16_t port, bool ipv6 = false);
    void Stop();
    uint16_t Port() const { return m_port; }
    std::string Url() const;
    uint32_t ClientsServed() const { return m_served.load(); }
    uint32_t ClientsTurnedAway() const { return m_turned_away.load(); }
    bool ClientConnected() const { return m_client_active.load(); }

private:
    void AcceptLoop();
    void Serve(platform::SocketHandle client);

    RadioModuleSim& m_module;
    platform::SocketHandle m_listen = platform::kInvalidSocket;
    uint16_t m_port = 0;
    bool m_ipv6 = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_client_active{false};
    std::atomic<uint32_t> m_served{0};
    std::atomic<uint32_t> m_turned_away{0};
    std::thread m_accept_thread;
    std::thread m_client_thread;
    std::mutex m_client_lock;
    platform::SocketHandle m_client = platform::kInvalidSocket;
    bool m_started = false;
};

}  // namespace radiosim
