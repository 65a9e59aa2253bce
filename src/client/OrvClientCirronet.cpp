/*
 * Turns one set of stored radio parameters into link layers on demand: the constructor copies what
 * the host gave, and each CreateLinkLayer call wraps a new implementation object in a new link
 * layer owned by the caller.
 */
#include "client/OrvClientCirronet.h"

#include "radio/CirronetLinkImpl.h"

namespace OrvStack {

// The port name is copied, so the host's text need not outlive this call. std::u16string cannot be
// built from a null pointer, hence the separate m_comport_null flag.
OrvClientCirronet::OrvClientCirronet(const char16_t* comportName, uint8_t networkNumber, uint8_t lockoutKey,
                                     bool carrierFromRing, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                                     uint32_t linkTimeMs)
    : m_comport_name(comportName != nullptr ? comportName : u""),
      m_comport_null(comportName == nullptr),
      m_network_number(networkNumber),
      m_lockout_key(lockoutKey),
      m_carrier_from_ring(carrierFromRing ? 1 : 0),
      m_trace_handler(traceHandler),
      m_network(std::move(network)),
      m_link_time_ms(linkTimeMs) {}

std::unique_ptr<LinkLayer> OrvClientCirronet::CreateLinkLayer() {
    // The client library is always the calling side.
    auto impl = std::make_shared<CirronetLinkImpl>(m_trace_handler, m_comport_null ? nullptr : m_comport_name.c_str(),
                                                   m_network_number, m_lockout_key, m_network, m_link_time_ms,
                                                   kCallingSide, m_carrier_from_ring, nullptr, 0);
    return std::make_unique<LinkLayer>(std::move(impl));
}

}  // namespace OrvStack
