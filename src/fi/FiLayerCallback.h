#pragma once
// The FI layer's upward interface: incoming FI messages that no blocking request claimed,
// and the router registration coming and going. Called on the ORV layer's receive-queue
// thread; implementations must tolerate calls from several connections' threads.
#include "wire/FiHeader.h"
#include "wire/OrvHeader.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class FiLayerCallback {
public:
    virtual ~FiLayerCallback() = default;
    // `stream` is the whole packet; its position is past the FI header and its offset.
    virtual void Receive(const OrvProtocol::OrvHeader& orvHeader, const OrvProtocol::FiHeader& fiHeader,
                         const TopStreamPtr& stream) = 0;
    // The router has registered this client; a local address is known.
    virtual void Connected() {}
    // The registration was lost.
    virtual void Disconnected() {}
};

}  // namespace OrvStack
