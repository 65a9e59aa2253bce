#pragma once
// A pool of shared streams. Get() hands out a stream of the pool's capacity that no one
// else holds, or a new one; the pool forgets its newest stream when idle ones keep turning
// up near the front of the list, which means it holds more than the traffic needs.
// Get(size) does the same with a few smaller capacities, so that a small frame does not
// take (and make resident) a buffer of the largest size.
//
// Streams are not zeroed: every user writes what it sends, from offset 0 or filling the
// gaps it skipped, and a reused stream holds older bytes anyway.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CriticalSection.h"
#include "serialization/TopStream.h"

class TopStreamPool {
public:
    static constexpr uint32_t kStreamCapacity = 65535;
    static constexpr uint32_t kIdleLimit = 10;
    // The smaller capacities of Get(size), each capped at the pool's own.
    static constexpr uint32_t kSmallCapacity = 256;
    static constexpr uint32_t kMediumCapacity = 4096;
    // Get(size) looks at this many streams of a capacity at most, and keeps no more; past
    // that it hands out streams the pool does not keep, so that a long backlog downstream
    // costs neither a long walk nor memory once it has drained.
    static constexpr uint32_t kSizedLimit = 64;

    explicit TopStreamPool(uint32_t streamCapacity = kStreamCapacity, uint32_t idleLimit = kIdleLimit);
    virtual ~TopStreamPool();
    TopStreamPool(const TopStreamPool&) = delete;
    TopStreamPool& operator=(const TopStreamPool&) = delete;

    // A stream of the pool's capacity with used size and position 0.
    TopStreamPtr Get();
    // A stream with room for size bytes (at most the pool's capacity: the caller checks),
    // used size and position 0.
    TopStreamPtr Get(uint32_t size);

    // Forgets every kept stream that nobody else holds (a connection gone quiet gives its
    // memory back; the next Get makes new ones). Nothing is allocated.
    void ReleaseIdle();

    // Streams kept, of every capacity.
    std::size_t Count() const;
    // The score of the streams of the pool's capacity.
    int32_t Score() const;

private:
    struct Shelf {
        std::vector<TopStreamPtr> streams;  // creation order, oldest first
        uint32_t capacity = 0;
        int32_t score = 0;
    };
    static constexpr std::size_t kShelves = 3;

    TopStreamPtr Take(Shelf& shelf, std::size_t walkLimit);

    std::array<Shelf, kShelves> m_shelves;  // ascending capacity; the last is the pool's own
    const uint32_t m_idle_limit;
    mutable platform::CriticalSection m_lock;
};
