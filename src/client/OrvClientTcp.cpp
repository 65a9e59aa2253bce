/*
 * Builds the link layer for a TCP or UDP connection: each call wraps a newly made client
 * implementation, configured from the stored address, port, trace handler and network queue, in a
 * LinkLayer of its own.
 */
#include "client/OrvClientTcp.h"

#include "link/TcpIpClientImpl.h"
#include "link/UdpIpClientImpl.h"

namespace OrvStack {

// A null address or port is stored as an empty string, because constructing a std::string from
// null is undefined.
OrvClientIp::OrvClientIp(const char* address, const char* port, HandleTraceCallback* traceHandler,
                         NetworkQueuePtr network, uint32_t linkTimeMs)
    : m_address(address != nullptr ? address : ""),
      m_port(port != nullptr ? port : ""),
      m_trace_handler(traceHandler),
      m_network(std::move(network)),
      m_link_time_ms(linkTimeMs) {}

std::unique_ptr<LinkLayer> OrvClientTcp::CreateLinkLayer() {
    auto impl = std::make_shared<TcpIpClientImpl>(m_trace_handler, m_address, m_port, m_network, m_link_time_ms);
    return std::make_unique<LinkLayer>(std::move(impl));
}

std::unique_ptr<LinkLayer> OrvClientUdp::CreateLinkLayer() {
    auto impl = std::make_shared<UdpIpClientImpl>(m_trace_handler, m_address, m_port, m_network);
    return std::make_unique<LinkLayer>(std::move(impl));
}

}  // namespace OrvStack
