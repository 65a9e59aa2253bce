#pragma once
// What callbacks on other threads saw, for a test to read and to wait on with a time-out.
// A derived class keeps its fields under this lock: callbacks change them through
// Record(), which wakes every waiter; tests read them through With().
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class WaitableRecord {
public:
    // Runs f under the lock, then wakes the waiters; returns what f returns.
    template <class F>
    auto Record(F f) -> decltype(f()) {
        std::unique_lock<std::mutex> lock(m_lock);
        struct Wake {
            std::condition_variable& changed;
            ~Wake() { changed.notify_all(); }
        } wake{m_changed};
        return f();
    }
    // Runs f under the lock without waking anyone (a read, or a setting of the test's).
    template <class F>
    auto With(F f) const -> decltype(f()) {
        std::lock_guard<std::mutex> lock(m_lock);
        return f();
    }
    // Waits until pred, checked under the lock, holds; false when the time runs out first.
    template <class Pred>
    bool WaitUntil(unsigned timeoutMs, Pred pred) const {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

protected:
    WaitableRecord() = default;
    ~WaitableRecord() = default;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
};

}  // namespace testsupport
