#pragma once
// The radio manager's abort: a flag plus an auto-reset event. Setting the event cuts short
// every wait of the serial port and of the module command layer; whoever consumes the
// event marks the flag and sets the event again, so every other waiter wakes too.
#include <atomic>
#include <cstdint>

#include "platform/Handle.h"

namespace OrvStack {

struct AbortSignal {
    std::atomic<uint32_t> aborted{0};
    platform::Handle event = nullptr;
};

// Sleeps for the time or until the abort: true when the full time passed. Without a
// signal it only sleeps.
bool WaitOrAbort(AbortSignal* signal, uint32_t milliseconds);

}  // namespace OrvStack
