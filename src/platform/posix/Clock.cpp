// Monotonic time: milliseconds for the 32-bit tick count, nanoseconds for the counter.
#include <time.h>

#include <atomic>

#include "platform/Clock.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_tickOffset{0};

uint64_t monotonicNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint32_t tickCount() {
    // Truncation to 32 bits is the wrap callers expect; the offset wraps with it.
    const auto ms = static_cast<uint32_t>(monotonicNs() / 1000000ull);
    return ms + g_tickOffset.load(std::memory_order_relaxed);
}

uint32_t coarseTickCount() {
    // Reads the time of the last timer tick instead of the cycle counter.
    const auto ms = static_cast<uint32_t>(monotonicNs(CLOCK_MONOTONIC_COARSE) / 1000000ull);
    return ms + g_tickOffset.load(std::memory_order_relaxed);
}

uint64_t performanceCounter() {
    return monotonicNs();
}

uint64_t performanceFrequency() {
    return 1000000000ull;
}

void setTickOffsetForTesting(uint32_t offset) {
    g_tickOffset.store(offset, std::memory_order_relaxed);
}

}  // namespace platform
