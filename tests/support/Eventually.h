#pragma once
// Waiting in a test for a condition instead of sleeping a fixed time: Eventually(ms, pred)
// looks at pred until it holds or ms have passed, a little less often the longer it waits.
#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

template <typename Predicate>
bool Eventually(unsigned timeoutMs, Predicate&& holds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (holds()) return true;
        if (Clock::now() >= deadline) return holds();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace testsupport
