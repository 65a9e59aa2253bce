#pragma once
// The simulated instrument's UDP side: one datagram per ORV packet, answered from the
// address and port it was reached at. Every sender endpoint is one client: its router
// registration is acknowledged (with the address it asks for when it already has one,
// so that a client switching transports keeps its address), its requests are answered
// like those over TCP, and it gets the simulator's D-Events.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "platform/Socket.h"
#include "serialization/TopStream.h"

namespace orvsim {

struct UdpConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 6555;
    uint16_t addressBase = 1016;  // first address given to a client that asks for none
    bool keepRequested = true;    // grant the address a client asks for
};

class UdpServer {
public:
    UdpServer(Simulator& sim, const UdpConfig& config);
    ~UdpServer();

    // Binds the socket and starts the receive thread; false (logged) when it cannot.
    bool Start();
    uint16_t Port() const { return m_port; }
    void Stop();
    // A "udp ..." control line; returns the answer ("ok ..." or "error ...").
    std::string Command(const std::string& line);

private:
    struct Client {
        uint32_t id = 0;
        platform::SocketAddress endpoint;
        uint16_t address = 0;  // 0 until registered
        std::map<uint16_t, uint16_t> counters;
        std::set<uint16_t> connected;  // devices it sent numbered packets to
    };
    struct Due {
        uint32_t tick;
        platform::SocketAddress to;
        std::vector<uint8_t> bytes;
    };

    void Run();
    void OnDatagram(const platform::SocketAddress& from, const uint8_t* bytes, uint32_t length);
    void SendTo(const platform::SocketAddress& to, const std::vector<uint8_t>& bytes);
    void SendEvents(uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload, uint16_t from);
    void RunDue();
    uint16_t NextCounter(Client& client, uint16_t from);
    uint16_t TakeAddress(uint16_t requested);
    Client& ClientFor(const platform::SocketAddress& from);  // under m_lock

    Simulator& m_sim;
    UdpConfig m_config;
    platform::SocketHandle m_socket = platform::kInvalidSocket;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_lock;  // clients, due replies, address counter
    std::vector<Client> m_clients;
    std::vector<Due> m_due;
    uint32_t m_next_id = 1;
    uint16_t m_next_address = 0;
    uint32_t m_next_event = 0;  // receive thread only
};

}  // namespace orvsim
