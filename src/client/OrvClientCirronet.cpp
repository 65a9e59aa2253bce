#include "client/OrvClientCirronet.h"

#include <stdexcept>

namespace OrvStack {

OrvClientCirronet::OrvClientCirronet(const char16_t* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                     bool carrierFromRing, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                                     uint32_t linkTimeMs)
    : m_comport_name(comportName != nullptr ? comportName : u""),
      m_network_number(networkNumber),
      m_lockout_key(lockoutKey),
      m_carrier_from_ring(carrierFromRing ? 1 : 0),
      m_trace_handler(traceHandler),
      m_network(std::move(network)),
      m_link_time_ms(linkTimeMs) {}

std::unique_ptr<LinkLayer> OrvClientCirronet::CreateLinkLayer() {
    (void)m_trace_handler;
    throw std::runtime_error(kNotAvailable);
}

}  // namespace OrvStack
