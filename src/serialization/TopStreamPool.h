#pragma once
// A pool of shared streams of one capacity. Get() hands out a stream that no one else
// holds, or a new one; the pool forgets its newest stream when idle ones keep turning up
// near the front of the list, which means it holds more than the traffic needs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CriticalSection.h"
#include "serialization/TopStream.h"

class TopStreamPool {
public:
    static constexpr uint32_t kStreamCapacity = 65535;
    static constexpr uint32_t kIdleLimit = 10;

    explicit TopStreamPool(uint32_t streamCapacity = kStreamCapacity, uint32_t idleLimit = kIdleLimit);
    virtual ~TopStreamPool();
    TopStreamPool(const TopStreamPool&) = delete;
    TopStreamPool& operator=(const TopStreamPool&) = delete;

    // A stream with used size and position 0.
    TopStreamPtr Get();

    std::size_t Count() const;
    int32_t Score() const;

private:
    std::vector<TopStreamPtr> m_streams;  // creation order, oldest first
    const uint32_t m_stream_capacity;
    const uint32_t m_idle_limit;
    int32_t m_score = 0;
    mutable platform::CriticalSection m_lock;
};
