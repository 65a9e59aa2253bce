#pragma once
// One blocking request waiting for its response. Owned by its FI layer object's pending
// requests: either waiting under its key or idle in their pool. Its event and the count
// of completions yet to set it are the RequestWake a completer holds.
#include <cstdint>

#include "orv/IOrvLayerUser.h"
#include "serialization/TopStream.h"
#include "wire/FiHeader.h"
#include "wire/OrvHeader.h"

namespace OrvStack {

struct WaitRecord : RequestWake {
    WaitRecord() = default;

    int64_t key = 0;
    uint32_t state = 0;          // 0 waiting, 1 response stored
    bool lost = false;           // ended by the connection going down (under the loss signal's lock)
    bool lost_at_start = false;  // ended by a loss kept from before it was sent: that wins over any answer
    bool aborted = false;        // ended by AbortRequests (under the pending requests' lock)
    uint32_t start_tick = 0;
    OrvProtocol::OrvHeader* orv_header = nullptr;  // the caller's buffers
    OrvProtocol::FiHeader* fi_header = nullptr;
    TopStreamPtr response;

    // The loss signal's list of waiting records, under its lock: linked in place, so that
    // starting and ending a wait allocates nothing.
    WaitRecord* loss_prev = nullptr;
    WaitRecord* loss_next = nullptr;
    bool loss_listed = false;
};

}  // namespace OrvStack
