#pragma once
// The receiving end of a whole connection for the stack fuzzers: a client object with its
// FI and ORV layers, a logical connection to one device and every host callback (events,
// state, raw packets, traces), under a link that the fuzzer builds and feeds itself. What
// the callbacks are handed is read to the last byte, so that a length that runs past its
// buffer shows under ASan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/OrvClient.h"
#include "client/OrvClientTcp.h"
#include "platform/OwnedHandle.h"
#include "routing/NetworkQueue.h"

namespace fuzz {

// The device whose events come over the logical connection (to their own callback).
inline constexpr uint16_t kConnectedDevice = 5;

inline volatile uint32_t g_sink = 0;

inline void Touch(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    g_sink = g_sink + sum;
}

extern "C" inline void ORV_CALL StackOnEvent(uint16_t, int32_t length, const uint8_t* data) {
    if (length < 0) __builtin_trap();
    Touch(data, static_cast<size_t>(length));
}
extern "C" inline void ORV_CALL StackOnState(uint16_t address) {
    g_sink = g_sink + address;
}
extern "C" inline void ORV_CALL StackOnRaw(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    Touch(packet, length);
}
extern "C" inline uint8_t ORV_CALL StackOnFilter(uint32_t, uint16_t) {
    return 1;
}
extern "C" inline void ORV_CALL StackOnTrace(uint32_t, uint16_t, uint32_t length, const uint8_t* data) {
    Touch(data, length);
}

// The library's console lines would only slow the fuzzer down; it reads the setting once.
inline void QuietConsole() {
#ifdef _WIN32
    _putenv_s("ORVCLIENT_CONSOLE", "off");
#else
    setenv("ORVCLIENT_CONSOLE", "off", 1);
#endif
}

class HostStack {
public:
    HostStack() : m_client(StackOnEvent, StackOnState) {
        m_client.SetRawCallbacks(StackOnRaw, StackOnRaw);
        m_client.GetTraceHandler().SetCallbacks(StackOnFilter, StackOnTrace);
        m_client.SetupConnection(kConnectedDevice, StackOnEvent);
        // Only kept: its queue is where the fuzzer's link hands its packets.
        m_client.SetTcpLink("127.0.0.1", "1", 0, 0);
        const auto factory = std::dynamic_pointer_cast<OrvStack::OrvClientIp>(m_client.GetFactory());
        if (!factory || !factory->GetNetwork()) __builtin_trap();
        m_network = factory->GetNetwork();
    }

    const OrvStack::NetworkQueuePtr& Network() const { return m_network; }

    // Returns once the ORV layer's thread has dealt with everything handed to it so far,
    // so that one input's work is done before the next begins.
    void Drain() {
        platform::Event done(platform::EventReset::Manual, false, "fuzz: no event");
        if (m_network->Post([&done] { done.Set(); })) done.Wait(10000);
    }

private:
    OrvStack::OrvClient m_client;
    OrvStack::NetworkQueuePtr m_network;
};

}  // namespace fuzz
