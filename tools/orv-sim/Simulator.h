#pragma once
// A simulated instrument: the answering side of the monitored TCP link, a router that
// registers clients, and FI devices that answer requests and send events. Faults can be
// switched on at run time through line commands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "serialization/TopStream.h"

namespace orvsim {

struct Config {
    std::string host = "127.0.0.1";
    uint16_t port = 5555;
    std::string name;      // empty: "PC-HOST-" + host name
    uint32_t session = 0;  // 0: the process id
    std::string infoText = "orv-sim";
    uint16_t infoValue = 1;
    uint8_t maxVersion = 3;
    uint32_t local = 30000, remote = 30000, lost = 2000;  // offered link time-outs
    uint16_t addressBase = 16;                            // first client address; nonzero
    uint8_t orvVersion = 1;                               // version byte of packets sent (checksum method)
    bool ack = true;                                      // acknowledge AddToRouterTable
    uint32_t result = 0;                                  // result of every response
    uint32_t delayMs = 0;                                 // before every response
    bool answer = true;                                   // answer requests at all
    bool echo = true;                                     // response body echoes the request body
    uint32_t eventIntervalMs = 0;                         // 0: no periodic D-Events
    uint8_t eventInterface = 1;
    uint8_t eventMessage = 1;
    uint16_t eventFrom = 1;  // device address the events come from
    bool handshake = true;   // false: accept and stay silent
    bool pings = true;
    bool verbose = false;
};

class Session;

class Simulator {
public:
    explicit Simulator(const Config& config);
    ~Simulator();

    // Opens the listener; false (with the reason logged) when it cannot.
    bool Start();
    uint16_t Port() const { return m_port; }
    // One pass of housekeeping: ends sessions whose link is gone, sends what is due,
    // reopens a refusing listener. Called about every 10 ms by the main loop.
    void Tick();
    // A control line; returns the answer ("ok ..." or "error ...").
    std::string Command(const std::string& line, bool* quit);
    void Shutdown();

    // For sessions.
    Config Snapshot();
    void Log(const std::string& text);
    void Verbose(const std::string& text);
    void Schedule(uint32_t dueTick, uint32_t sessionId, TopStreamPtr packet);

private:
    void AcceptLoop();
    bool OpenListener();
    void CloseListener();
    void DropAll(bool goodbye);
    void SendEventToAll(uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload);

    std::mutex m_lock;  // config, sessions, scheduled packets, listener state
    Config m_config;
    uint16_t m_port = 0;
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    uint32_t m_refuse_until = 0;
    bool m_refusing = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept;
    uint32_t m_next_id = 1;
    uint16_t m_next_address = 0;
    std::vector<std::shared_ptr<Session>> m_sessions;
    struct Scheduled {
        uint32_t due;
        uint32_t session;
        TopStreamPtr packet;
    };
    std::vector<Scheduled> m_scheduled;
    uint32_t m_next_event = 0;
    std::mutex m_log_lock;
    std::atomic<bool> m_verbose{false};  // read on link threads, which may run under m_lock
};

}  // namespace orvsim
