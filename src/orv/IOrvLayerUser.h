#pragma once
// What the ORV layer needs from the FI layer objects above it. The FI layer sits above
// this one, so the layer knows its users only through this interface.
//
// Threads: Receive, Connected and Disconnected are called on the ORV layer's
// receive-queue thread (Connected and Disconnected with the layer's state lock held);
// Trace and UsesClientCallback on any thread.
//
// The layer keeps the users of its connection entries by weak reference and calls them
// through a strong one, so such a user lives until a call into it is done; its last
// reference may then go on the receive-queue thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/OwnedHandle.h"
#include "wire/OrvHeader.h"
#include "serialization/TopStream.h"

namespace OrvStack {

// The FI layer's client callback; the ORV layer only compares it by identity.
class FiLayerCallback;
class IOrvLayerUser;

// A request completed by TryCompleteRequest whose waiter has still to be woken: the one who
// completed it wakes it with WakeCompleted once it has let go of its own locks (woken under
// them, the waiter would at once block on one of them). Until then the request stays
// reserved.
//
// RequestWake is what the completer still touches of the request after its locks: the
// event its waiter waits on and the count of completions that have yet to set it.
struct RequestWake {
    RequestWake() : event(platform::EventReset::Manual, false, "WaitRecord::WaitRecord() CreateEvent() failed.") {}
    RequestWake(const RequestWake&) = delete;
    RequestWake& operator=(const RequestWake&) = delete;

    // Sets the event, then lets go of the request (the last touch of it).
    void Wake() {
        event.Set();
        wakes_pending.fetch_sub(1, std::memory_order_release);
    }

    platform::Event event;
    std::atomic<uint32_t> wakes_pending{0};
};

struct CompletedRequest {
    IOrvLayerUser* user = nullptr;
    RequestWake* request = nullptr;
};

class IOrvLayerUser {
public:
    virtual ~IOrvLayerUser() = default;

    // An FI message for this object; the packet's position is just past the ORV header.
    // Returns 1 when the message was taken.
    virtual uint32_t Receive(OrvProtocol::OrvHeader* header, TopStreamPtr& packet) = 0;
    // The same, offered on the link's receive thread: true when the packet was the
    // response to a request of this object waiting for it, and has been handed to that
    // request. False leaves the packet untouched, at the same position, for Receive on the
    // queue thread. Never blocks: locks are only tried. With `completed`, the waiter is
    // left to WakeCompleted (when there is one to wake, completed->request is set);
    // without, it is woken before the call returns.
    virtual bool TryCompleteRequest(const OrvProtocol::OrvHeader& /*header*/, TopStreamPtr& /*packet*/,
                                    CompletedRequest* /*completed*/) {
        return false;
    }
    virtual void WakeCompleted(const CompletedRequest& /*completed*/) {}
    virtual void Connected() = 0;
    virtual void Disconnected() = 0;
    // A report of the layer, to be turned into a text trace.
    virtual void Trace(const std::string& text, uint32_t level, uint16_t kind) = 0;
    // Whether this object reports to `callback`; objects that share the base object's
    // client callback are not told twice about the registration coming and going.
    virtual bool UsesClientCallback(FiLayerCallback* callback) = 0;
    virtual FiLayerCallback* GetClientCallback() = 0;
};

}  // namespace OrvStack
