#pragma once
// The link factory of radio connections. It keeps the radio parameters; this version of
// the library has no radio link layer yet, so CreateLinkLayer reports the radio as not
// available (the exported functions turn that into an internal failure).
#include <cstdint>
#include <string>

#include "client/ILinkLayerFactory.h"
#include "routing/QueueMessage.h"

namespace OrvStack {

class HandleTraceCallback;

class OrvClientCirronet : public ILinkLayerFactory {
public:
    static constexpr const char* kNotAvailable = "OrvStack::OrvClientCirronet::CreateLinkLayer: radio link not available.";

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
    uint8_t m_network_number;
    uint8_t m_lockout_key;
    uint32_t m_carrier_from_ring;
    HandleTraceCallback* m_trace_handler;
    NetworkQueuePtr m_network;
    uint32_t m_link_time_ms;
};

}  // namespace OrvStack
