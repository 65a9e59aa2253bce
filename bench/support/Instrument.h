#pragma once
// A minimal instrument for the benchmarks, on raw sockets with one blocking thread per
// connection (and one for the UDP side): it answers the monitored-link greeting, pings
// back, acknowledges router registration with an address, echoes every FI request as a
// response and sends D-Events, one frame per send or many frames per send. Nothing of the
// library's threads or queues runs in it, so what it costs is the same for the library
// and for a raw client.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wire.h"
#include "platform/ReadinessPoller.h"
#include "platform/Socket.h"

namespace benchsupport {

struct InstrumentConfig {
    uint32_t local = 30000, remote = 30000, lost = 2000;  // link time-outs offered, ms
    uint16_t addressBase = 16;
    uint8_t maxVersion = 3;
    // 0: a blocking thread per connection. Otherwise that many threads serve every
    // connection as its input comes (the platform's readiness poller), each connection
    // with a small read buffer: for very many mostly quiet connections.
    uint32_t servingThreads = 0;
};

class Instrument {
public:
    explicit Instrument(const InstrumentConfig& config = {});
    ~Instrument();

    bool Start();  // loopback, free ports
    uint16_t TcpPort() const { return m_tcp_port; }
    uint16_t UdpPort() const { return m_udp_port; }
    // count D-Events of payloadBytes each to the TCP connection registered as address (0:
    // every registered one), batch frames per send. Returns the frames written.
    uint64_t Burst(uint16_t address, uint32_t count, uint32_t batch, uint32_t payloadBytes);
    void Stop();

private:
    struct Connection {
        Connection(platform::SocketHandle s, uint32_t inSize) : link(s, inSize) {}
        FrameSocket link;
        std::atomic<uint16_t> address{0};
        std::atomic<uint32_t> local{0};  // the agreed ping interval (served mode)
        std::thread thread;
        std::mutex counter_lock;
        std::map<uint16_t, uint16_t> counters;  // per device: 1 .. 65535
    };

    void AcceptLoop();
    void Serve(Connection& c, uint16_t address);
    // One frame of a connection; false when the connection is to end.
    bool HandleFrame(Connection& c, uint16_t address, const uint8_t* header, const uint8_t* p, uint32_t size,
                     uint32_t& local);
    // Served mode: the threads that take input as it comes, and the one that pings.
    void ServeReady();
    void PingQuiet();
    bool Greet(Connection& c);
    void UdpLoop();
    // The answer to one ORV packet from a client, or empty for none.
    std::vector<uint8_t> Answer(const uint8_t* packet, uint32_t size, uint16_t address, std::mutex& counterLock,
                                std::map<uint16_t, uint16_t>& counters, bool* registered);

    const InstrumentConfig m_config;
    uint32_t m_session = 0;
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    platform::SocketHandle m_udp = platform::kInvalidSocket;
    uint16_t m_tcp_port = 0, m_udp_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept, m_udp_thread;
    std::unique_ptr<platform::ReadinessPoller> m_poller;  // served mode
    std::vector<std::thread> m_servers;
    std::thread m_pinger;
    std::mutex m_lock;  // connections, next address
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<uint16_t> m_served_addresses;  // served mode: each connection's address
    uint16_t m_next_address;
};

}  // namespace benchsupport
