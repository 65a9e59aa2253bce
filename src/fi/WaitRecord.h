#pragma once
// One blocking request waiting for its response. Owned by its FI layer object: either in
// the pending map under its key or in the idle pool.
#include <atomic>
#include <cstdint>

#include "wire/FiHeader.h"
#include "wire/OrvHeader.h"
#include "platform/OwnedHandle.h"
#include "serialization/TopStream.h"

namespace OrvStack {

struct WaitRecord {
    WaitRecord() : event(platform::EventReset::Manual, false, "WaitRecord::WaitRecord() CreateEvent() failed.") {}
    WaitRecord(const WaitRecord&) = delete;
    WaitRecord& operator=(const WaitRecord&) = delete;

    uint32_t state = 0;          // 0 waiting, 1 response stored
    bool lost = false;           // ended by the connection going down (under the loss signal's lock)
    bool lost_at_start = false;  // ended by a loss kept from before it was sent: that wins over any answer
    bool aborted = false;        // ended by AbortRequests (under the FI layer object's lock)
    uint32_t start_tick = 0;
    platform::Event event;  // set when the response is stored, or the wait is ended
    // Completions that have stored their response and let go of the lock but not yet set
    // the event: until they have, the record is not handed to another request.
    std::atomic<uint32_t> wakes_pending{0};
    OrvProtocol::OrvHeader* orv_header = nullptr;  // the caller's buffers
    OrvProtocol::FiHeader* fi_header = nullptr;
    TopStreamPtr response;
};

}  // namespace OrvStack
