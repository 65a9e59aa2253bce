#pragma once
// The link factory of radio connections. It keeps the radio parameters; nothing opens the
// serial port until the link layer it builds is activated. A null port name or a network
// number outside 0..63 and 255 makes CreateLinkLayer throw.
#include <cstdint>
#include <string>

#include "client/ILinkLayerFactory.h"
#include "routing/QueueMessage.h"

namespace OrvStack {

class HandleTraceCallback;

class OrvClientCirronet : public ILinkLayerFactory {
public:
    static constexpr uint32_t kCallingSide = 1;

    // A null comportName is kept as null, for the link layer to refuse.
    OrvClientCirronet(const char16_t* comportName, uint8_t networkNumber, uint8_t lockoutKey, bool carrierFromRing,
                      HandleTraceCallback* traceHandler, NetworkQueuePtr network, uint32_t linkTimeMs);
    std::unique_ptr<LinkLayer> CreateLinkLayer() override;

    const std::u16string& GetComportName() const { return m_comport_name; }
    uint8_t GetNetworkNumber() const { return m_network_number; }
    uint8_t GetLockoutKey() const { return m_lockout_key; }
    uint32_t GetCarrierFromRing() const { return m_carrier_from_ring; }
    uint32_t GetLinkTime() const { return m_link_time_ms; }

private:
    std::u16string m_comport_name;
    bool m_comport_null;
    uint8_t m_network_number;
    uint8_t m_lockout_key;
    uint32_t m_carrier_from_ring;
    HandleTraceCallback* m_trace_handler;
    NetworkQueuePtr m_network;
    uint32_t m_link_time_ms;
};

}  // namespace OrvStack
