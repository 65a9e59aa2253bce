#pragma once
// Hands out increasing numbers 1 .. maximum+1 and then starts again after restart. The
// counter is signed 32-bit whatever the parameters, so the numbers are the same where
// long has 64 bits. Kept as the design describes it and tested; the radio registry holds
// one but draws no numbers from it.
#include <atomic>
#include <cstdint>

template <class TValue, class TCounter>
class CSequenceManager {
public:
    static constexpr int32_t kDefaultMaximum = 0x7FFFFFFE;

    CSequenceManager() = default;
    CSequenceManager(int32_t current, int32_t maximum, int32_t restart)
        : m_current(current), m_maximum(maximum), m_restart(restart) {}
    virtual ~CSequenceManager() = default;
    CSequenceManager(const CSequenceManager&) = delete;
    CSequenceManager& operator=(const CSequenceManager&) = delete;

    // Check and increment are one step, so concurrent callers never push the counter
    // past the maximum into negative numbers.
    virtual int32_t GetNext() {
        int32_t current = m_current.load(std::memory_order_relaxed);
        int32_t next;
        do {
            next = static_cast<int32_t>(static_cast<uint32_t>(current > m_maximum ? m_restart : current) + 1u);
        } while (!m_current.compare_exchange_weak(current, next, std::memory_order_relaxed));
        return next;
    }

private:
    std::atomic<int32_t> m_current{0};
    int32_t m_maximum = kDefaultMaximum;
    int32_t m_restart = 0;
};
