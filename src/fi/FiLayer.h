#pragma once
// The FI layer as the client holds it: a thin facade, by value, over a shared
// FiLayerImpl. Every operation keeps the implementation alive for its duration; without
// one it returns 0, false or an empty pointer.
#include <cstdint>
#include <memory>

#include "wire/FiHeader.h"
#include "fi/FiLayerImpl.h"
#include "wire/OrvHeader.h"
#include "routing/IActivationControl.h"
#include "routing/QueueMessage.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class FiLayer : public IActivationControl {
public:
    // The base endpoint (remote address 0), with its own ORV layer.
    FiLayer();
    // A device endpoint sharing the parent's ORV layer and callbacks; remoteAddress 0
    // throws "remote_address value of 0 is not valid".
    FiLayer(uint16_t remoteAddress, FiLayer& parent);
    ~FiLayer() override;
    FiLayer(const FiLayer&) = default;
    FiLayer& operator=(const FiLayer&) = default;

    uint32_t Activate() override;
    void Deactivate() override;
    bool IsActive() override;

    bool SetCallback(FiLayerCallback* callback);
    bool SetTraceCallback(HandleTraceCallback* handler);
    bool SetRawCallback(RawCallback* callback);
    void SetLocalAddress(uint16_t address);
    uint16_t GetLocalAddress();
    TopStreamPtr GetStream();
    NetworkQueuePtr GetNetwork();
    void Connect(uint16_t address);

    // a and b become the version flags 2 and 4.
    void Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, bool a, bool b);
    void SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, bool a, bool b);

    // See FiLayerImpl::SendBlockingRequestImpl; numbered sends over the connection entry,
    // otherwise unnumbered; flag40 sets version flag 0x40.
    bool SendBlockingRequest(uint16_t address, const OrvProtocol::FiHeader& request, TopStreamPtr& requestPacket,
                             OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut, TopStreamPtr& response,
                             bool numbered, bool flag40);

    // Ends every blocking request of the connection with "connection lost", now and later.
    void CloseRequests();

    std::shared_ptr<FiLayerImpl> GetImpl() const { return m_impl; }

private:
    std::shared_ptr<FiLayerImpl> m_impl;
};

}  // namespace OrvStack
