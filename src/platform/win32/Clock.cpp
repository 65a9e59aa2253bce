#include "platform/Clock.h"

#include <atomic>

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_tickOffset{0};

}  // namespace

uint32_t tickCount() {
    return static_cast<uint32_t>(GetTickCount()) + g_tickOffset.load(std::memory_order_relaxed);
}

uint32_t coarseTickCount() {
    return tickCount();  // GetTickCount is already the cheap, coarse one
}

uint64_t performanceCounter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);  // cannot fail since Windows XP
    return static_cast<uint64_t>(value.QuadPart);
}

uint64_t performanceFrequency() {
    // Fixed at boot, so it is read once.
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    return frequency;
}

void setTickOffsetForTesting(uint32_t offset) {
    g_tickOffset.store(offset, std::memory_order_relaxed);
}

}  // namespace platform
