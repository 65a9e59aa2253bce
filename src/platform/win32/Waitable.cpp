#include "platform/Waitable.h"

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

// kInvalidHandle is the current-process pseudo handle to Win32, but "no object" to the
// stack, so it is refused here as on every other platform.
bool usable(Handle object) {
    return object != nullptr && object != kInvalidHandle;
}

}  // namespace

static_assert(kInfinite == INFINITE);
static_assert(kMaximumWaitObjects == MAXIMUM_WAIT_OBJECTS);
static_assert(kWaitObject0 == WAIT_OBJECT_0);
static_assert(kWaitAbandoned0 == WAIT_ABANDONED_0);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kWaitFailed == WAIT_FAILED);

Handle createEvent(bool manualReset, bool initiallySignalled) {
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr);
}

bool setEvent(Handle event) {
    return usable(event) && SetEvent(event) != FALSE;
}

bool resetEvent(Handle event) {
    return usable(event) && ResetEvent(event) != FALSE;
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount) {
    return CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr);
}

bool releaseSemaphore(Handle semaphore, int32_t releaseCount, int32_t* previousCount) {
    // Win32 wants a positive count; not every implementation checks it.
    if (!usable(semaphore) || releaseCount <= 0) return false;
    LONG previous = 0;
    if (ReleaseSemaphore(semaphore, releaseCount, &previous) == FALSE) return false;
    if (previousCount != nullptr) *previousCount = previous;
    return true;
}

uint32_t waitOne(Handle object, uint32_t timeoutMs) {
    if (!usable(object)) return kWaitFailed;
    return WaitForSingleObject(object, timeoutMs);
}

uint32_t waitAny(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) return kWaitFailed;
    // Windows refuses the same handle twice in one wait; wine does not, so check here to
    // keep tests under wine as strict as the real system.
    for (uint32_t i = 0; i < count; ++i) {
        if (!usable(objects[i])) return kWaitFailed;
        for (uint32_t j = 0; j < i; ++j) {
            if (objects[j] == objects[i]) return kWaitFailed;
        }
    }
    return WaitForMultipleObjects(count, objects, FALSE, timeoutMs);
}

}  // namespace platform
