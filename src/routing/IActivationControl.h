#pragma once
// Start and stop of a layer (FI layer, ORV layer, link layer facade).
#include <cstdint>

namespace OrvStack {

class IActivationControl {
public:
    virtual ~IActivationControl() = default;
    // The status's meaning belongs to the implementing layer.
    virtual uint32_t Activate() = 0;
    virtual void Deactivate() = 0;
    virtual bool IsActive() = 0;
};

}  // namespace OrvStack
