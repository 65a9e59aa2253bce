#pragma once
// The instrument behind the far radio: the answering side of the monitored link as it
// runs over the radio (one link for the whole radio, ORV packets told apart by the tag
// nibble, which is the sender's connection index), a router per index and FI devices
// that answer requests and send D-Events. Bytes arrive with FromAir and leave through
// the air callback; the radio decides whether they get across.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "RadioFraming.h"
#include "platform/OwnedHandle.h"
#include "runtime/WorkerThread.h"

namespace radiosim {

struct InstrumentConfig {
    std::string name;      // empty: "PC-HOST-" + host name
    uint32_t session = 0;  // 0: the process id
    std::string infoText = "radio-sim";
    uint16_t infoValue = 1;
    uint8_t maxVersion = 3;
    uint32_t local = 30000, remote = 30000, lost = 2000;  // offered link time-outs
    uint16_t addressBase = 16;                            // index i registers as addressBase + i
    uint8_t orvVersion = 1;                               // version byte of packets sent (checksum method)
    bool ack = true;                                      // acknowledge AddToRouterTable
    bool answer = true;                                   // answer FI requests
    uint32_t result = 0;                                  // result of every response
    bool pings = true;
    uint32_t eventIntervalMs = 0;  // 0: no periodic D-Events
    uint8_t eventInterface = 1;
    uint8_t eventMessage = 1;
    uint16_t eventFrom = 1;  // device address D-Events come from
    bool verbose = false;    // a log line per frame
};

class FarInstrument {
public:
    using Air = std::function<void(const std::vector<uint8_t>& bytes)>;
    using Log = std::function<void(const std::string& line)>;
    using Carrier = std::function<bool()>;

    FarInstrument(InstrumentConfig config, Air toHost, Carrier carrier, Log log);
    ~FarInstrument();
    FarInstrument(const FarInstrument&) = delete;
    FarInstrument& operator=(const FarInstrument&) = delete;

    // Bytes the remote radio received (any thread; handled on the instrument's thread).
    void FromAir(const uint8_t* data, size_t length);

    // Control (any thread).
    void Reboot(uint32_t session);  // 0: the next session id
    void Rename(const std::string& name);
    // One D-Event to the client of that index; false when it is not registered.
    bool SendEvent(uint8_t index, uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload);
    // One ORV packet framed at the link's version with that tag, whatever the state.
    void SendPacket(uint8_t tag, const std::vector<uint8_t>& packet);
    void SetPings(bool on);
    void SetResult(uint32_t result);
    void SetEventInterval(uint32_t milliseconds);
    void SetVerbose(bool on);

    bool LinkUp() const;
    std::string Routers() const;  // "0=- 1=17 ..." for indexes 0..6 and any other registered
    std::string Status() const;
    uint32_t Session() const;
    std::string Name() const;

private:
    struct Router {
        bool registered = false;
        std::map<uint16_t, uint16_t> counters;  // per device address, 1..65535
        std::set<uint16_t> numbered;            // devices the client numbers packets to
    };

    void Run();
    void Poll(uint32_t now);
    void HandleFrame(const std::vector<uint8_t>& frame, uint32_t now);
    void HandleControl(const std::vector<uint8_t>& payload, uint32_t now);
    void HandleOrv(uint8_t tag, const std::vector<uint8_t>& packet);
    void LinkUpLocked(uint32_t now);
    void LinkDownLocked(const std::string& reason);
    void SendFrameLocked(uint8_t kind, uint8_t tag, const std::vector<uint8_t>& payload);
    void SendControlLocked(uint8_t code, const std::vector<uint8_t>& body);
    void SendWhoAreYouLocked();
    void SendAgreeLocked();
    void SendEventLocked(uint8_t index, uint8_t iface, uint8_t message, const std::vector<uint8_t>& payload);
    std::vector<uint8_t> PacketLocked(uint32_t type, uint16_t to, uint16_t from, uint16_t counter,
                                      const std::vector<uint8_t>& body, bool checksum) const;
    uint16_t NextCounterLocked(Router& router, uint16_t device);
    void Verbose(const std::string& line);

    const Air m_to_host;
    const Carrier m_carrier;
    const Log m_log;

    std::mutex m_inbox_lock;  // leaf lock: the radio hands bytes over under its own lock
    std::deque<std::vector<uint8_t>> m_inbox;
    platform::Event m_wake{platform::EventReset::Auto, false};

    mutable std::mutex m_lock;  // everything below
    InstrumentConfig m_config;
    FrameParser m_parser;
    bool m_up = false;
    bool m_had_carrier = false;
    uint32_t m_token = 0;
    uint8_t m_version = 0;
    uint16_t m_send_counter = 0;
    uint16_t m_expected_counter = 0;
    uint32_t m_local = 0, m_remote = 0, m_lost = 0;
    std::vector<uint8_t> m_extra;
    uint32_t m_last_send = 0;
    uint32_t m_last_receive = 0;
    uint32_t m_next_event = 0;
    uint32_t m_rejected_headers = 0;
    std::map<uint8_t, Router> m_routers;
    std::atomic<bool> m_verbose{false};

    runtime::WorkerThread m_thread{"FarInstrument"};  // last: stopped before the rest goes
};

}  // namespace radiosim
