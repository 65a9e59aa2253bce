#pragma once
// A node that joins partners through their queues and passes packages on: Attach ends by
// announcing its receive queue (SendQueueStateChange(true)), Detach begins by withdrawing
// it (SendQueueStateChange(false)), Forward sends with Send(data, 0xFFFFFFFF, false, id).
#include <cstdint>

#include "routing/QueueMessage.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class IForwardNetworkNode {
public:
    virtual ~IForwardNetworkNode() = default;
    virtual void Attach() = 0;
    virtual void Detach() = 0;
    virtual void Forward(NetworkQueuePtr source, TopStreamPtr data, uint32_t id) = 0;
};

}  // namespace OrvStack
