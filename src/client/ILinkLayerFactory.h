#pragma once
// Builds the link layers of one connection from the transport parameters the host gave.
// The client asks for a new link layer when the host activates or switches the
// connection and when a link layer asks to be rebuilt.
#include <memory>

#include "link/LinkLayer.h"

namespace OrvStack {

class ILinkLayerFactory {
public:
    virtual ~ILinkLayerFactory() = default;
    // A new link layer, not yet activated. Throws when it cannot be built (an address
    // that does not resolve, a radio that is not available).
    virtual std::unique_ptr<LinkLayer> CreateLinkLayer() = 0;
};

}  // namespace OrvStack
