#pragma once
// Fixtures of the host-side tests: the simulator as a child process on loopback, a
// recorder behind the library's plain C callbacks, and FI message builders. The library
// itself is used only through its public header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvclient/orvclient.h"
#include "support/SimProcess.h"
#include "support/WaitableRecord.h"

namespace itest {

// The simulator for these tests; one that does not come up (ports a test names may be
// taken) skips the test through REQUIRE_SIM.
class Sim : public testsupport::SimProcess {
public:
    explicit Sim(std::vector<std::string> args = {}, Ports ports = Ports::Free)
        : SimProcess(std::move(args), ports, WhenDown::Skip) {}
};

struct Event {
    uint16_t source;
    std::vector<uint8_t> bytes;
    int sink;  // which callback got it
};

// What the C callbacks saw. The callbacks have no context argument, so there is one
// recorder per process; each test resets it. Fields under the record's lock.
class Recorder : public testsupport::WaitableRecord {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    void Reset() {
        With([this] {
            events.clear();
            states.clear();
            traces.clear();
            received.clear();
            sent.clear();
            filterCalls = 0;
            filterAnswer = 1;
            replacement.clear();
            replaceReceived = false;
        });
    }

    std::vector<Event> events;
    std::vector<uint16_t> states;
    struct Trace {
        uint32_t level;
        uint16_t code;
        std::vector<uint8_t> bytes;
    };
    std::vector<Trace> traces;
    std::vector<std::vector<uint8_t>> received, sent;
    int filterCalls = 0;
    uint8_t filterAnswer = 1;
    std::vector<uint8_t> replacement;
    bool replaceReceived = false;
};

inline void RecordEvent(int sink, uint16_t source, int32_t length, const uint8_t* data) {
    Recorder& r = Recorder::Get();
    r.Record([&] { r.events.push_back({source, std::vector<uint8_t>(data, data + (length > 0 ? length : 0)), sink}); });
}

extern "C" inline void ORV_CALL OnEvent(uint16_t source, int32_t length, const uint8_t* data) {
    RecordEvent(0, source, length, data);
}
extern "C" inline void ORV_CALL OnDeviceEvent(uint16_t source, int32_t length, const uint8_t* data) {
    RecordEvent(1, source, length, data);
}
extern "C" inline void ORV_CALL OnState(uint16_t address) {
    Recorder& r = Recorder::Get();
    r.Record([&] { r.states.push_back(address); });
}
extern "C" inline void ORV_CALL OnReceived(uint32_t length, const uint8_t* packet, uint32_t* replacementLength,
                                           const uint8_t** replacementData) {
    Recorder& r = Recorder::Get();
    r.Record([&] {
        r.received.emplace_back(packet, packet + length);
        // Replace the first FI packet (not a router acknowledgement) once.
        if (r.replaceReceived && length >= 22 && (packet[1] & 1) == 0) {
            r.replaceReceived = false;
            *replacementLength = static_cast<uint32_t>(r.replacement.size());
            *replacementData = r.replacement.data();
        }
    });
}
extern "C" inline void ORV_CALL OnSent(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    Recorder& r = Recorder::Get();
    r.Record([&] { r.sent.emplace_back(packet, packet + length); });
}
extern "C" inline uint8_t ORV_CALL OnFilter(uint32_t, uint16_t) {
    Recorder& r = Recorder::Get();
    return r.With([&] {
        ++r.filterCalls;
        return r.filterAnswer;
    });
}
extern "C" inline void ORV_CALL OnTrace(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    Recorder& r = Recorder::Get();
    r.Record([&] { r.traces.push_back({level, code, std::vector<uint8_t>(data, data + length)}); });
}

// An FI message: the 8-byte header, then the payload.
inline std::vector<uint8_t> FiMessage(uint8_t iface, uint8_t type, uint8_t message, uint16_t timeoutSeconds,
                                      const std::vector<uint8_t>& payload = {}, uint8_t handler = 0) {
    // Sized first and filled in place: gcc's -Warray-bounds misreads an insert behind a
    // braced list at -O2.
    std::vector<uint8_t> m(8 + payload.size(), 0);
    m[0] = iface;
    m[1] = type;
    m[2] = message;
    m[3] = static_cast<uint8_t>(timeoutSeconds & 0xFF);
    m[4] = static_cast<uint8_t>(timeoutSeconds >> 8);
    m[5] = handler;
    std::copy(payload.begin(), payload.end(), m.begin() + 8);
    return m;
}

struct Response {
    int32_t code = -100;
    uint32_t length = 0;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(ORV_RESPONSE_BUFFER_SIZE);
    uint8_t Result() const { return length >= 7 ? bytes[6] : 0xFF; }
};

inline Response Request(uint32_t handle, uint16_t device, const std::vector<uint8_t>& request,
                        uint32_t useConnection = 0) {
    Response r;
    r.code = OrvSendRequest(handle, device, static_cast<uint32_t>(request.size()), request.data(), &r.length,
                            r.bytes.data(), useConnection);
    return r;
}

// A text trace record's text (the string inside the payload blob).
inline std::string TraceText(const std::vector<uint8_t>& record) {
    if (record.size() < 36) return "";
    uint32_t n = 0;
    std::memcpy(&n, record.data() + 32, 4);
    if (36 + n > record.size()) return "";
    return std::string(reinterpret_cast<const char*>(record.data()) + 36, n);
}

}  // namespace itest
