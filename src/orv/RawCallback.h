#pragma once
// The ORV layer shows every packet, in both directions, to this interface before it
// checks or sends it. Called synchronously: RawReceived on the ORV layer's receive-queue
// thread, RawSending on the sending thread. An implementation may change the packet's
// bytes in place; it must tolerate calls from several threads at once.
#include "routing/QueueMessage.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class RawCallback {
public:
    virtual ~RawCallback() = default;
    // A packet arrived from `queue`.
    virtual void RawReceived(const NetworkQueuePtr& queue, const TopStreamPtr& stream) = 0;
    // A packet is about to be handed to `queue`.
    virtual void RawSending(const NetworkQueuePtr& queue, const TopStreamPtr& stream) = 0;
    // Whether RawReceived does anything with the packets now: a packet nobody is to see
    // may take the short way to a waiting request, past the receive-queue thread.
    virtual bool WantsReceived() const { return true; }
};

}  // namespace OrvStack
