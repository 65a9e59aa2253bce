#pragma once
// Events, semaphores and waits with Win32 semantics.
#include <cstdint>

#include "platform/Handle.h"

namespace platform {

Handle createEvent(bool manualReset, bool initiallySignalled);
bool setEvent(Handle event);
bool resetEvent(Handle event);

Handle createSemaphore(int32_t initialCount, int32_t maximumCount);
// Fails (returns false, count unchanged) when the count would pass the maximum.
bool releaseSemaphore(Handle semaphore, int32_t releaseCount, int32_t* previousCount = nullptr);

// Waits for one object. Returns kWaitObject0, kWaitTimeout or kWaitFailed.
// A signalled auto-reset event is reset and a semaphore decremented by the wait.
uint32_t waitOne(Handle object, uint32_t timeoutMs);

// Waits until any of count (1..64) objects is signalled. The lowest signalled index wins
// and only that object is consumed. Returns kWaitObject0 + index, kWaitTimeout (a result,
// not an error) or kWaitFailed (bad arguments). kInfinite waits forever, 0 polls.
uint32_t waitAny(uint32_t count, const Handle* objects, uint32_t timeoutMs);

}  // namespace platform
