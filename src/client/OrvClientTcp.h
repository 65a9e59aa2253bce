#pragma once
// The link factories of TCP and UDP connections. They keep their own copies of the
// host's strings; nothing touches the network until CreateLinkLayer.
#include <cstdint>
#include <string>

#include "client/ILinkLayerFactory.h"
#include "routing/QueueMessage.h"

namespace OrvStack {

class HandleTraceCallback;

// What both IP factories keep.
class OrvClientIp : public ILinkLayerFactory {
public:
    OrvClientIp(const char* address, const char* port, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                uint32_t linkTimeMs);

    const std::string& GetAddress() const { return m_address; }
    const std::string& GetPort() const { return m_port; }
    uint32_t GetLinkTime() const { return m_link_time_ms; }
    // The queue the links it builds hand their packets to (the fuzzers' way in).
    const NetworkQueuePtr& GetNetwork() const { return m_network; }

protected:
    std::string m_address;
    std::string m_port;
    HandleTraceCallback* m_trace_handler;
    NetworkQueuePtr m_network;
    uint32_t m_link_time_ms;
};

class OrvClientTcp : public OrvClientIp {
public:
    using OrvClientIp::OrvClientIp;
    std::unique_ptr<LinkLayer> CreateLinkLayer() override;
};

// linkTimeMs is kept but not used: a datagram link has no supervision.
class OrvClientUdp : public OrvClientIp {
public:
    using OrvClientIp::OrvClientIp;
    std::unique_ptr<LinkLayer> CreateLinkLayer() override;
};

}  // namespace OrvStack
