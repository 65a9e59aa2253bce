#include "platform/common/ThreadCreationFailures.h"

#include <atomic>
#include <cstdint>

#include "platform/Threads.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_creationsToFail{0};

}  // namespace

void failThreadCreationsForTesting(uint32_t count) {
    g_creationsToFail.store(count);
}

namespace common {

bool takeThreadCreationFailure() {
    // One relaxed load on the ordinary path: nothing asked, nothing to count.
    uint32_t left = g_creationsToFail.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_creationsToFail.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

}  // namespace common
}  // namespace platform
