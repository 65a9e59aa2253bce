#include "serialization/TopStreamPool.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "runtime/CLock.h"

TopStreamPool::TopStreamPool(uint32_t streamCapacity, uint32_t idleLimit) : m_idle_limit(idleLimit) {
    m_shelves[0].capacity = std::min(kSmallCapacity, streamCapacity);
    m_shelves[1].capacity = std::min(kMediumCapacity, streamCapacity);
    m_shelves[2].capacity = streamCapacity;
}

TopStreamPool::~TopStreamPool() = default;

TopStreamPtr TopStreamPool::Get() {
    CLock guard(&m_lock);
    return Take(m_shelves[kShelves - 1], std::numeric_limits<std::size_t>::max());
}

TopStreamPtr TopStreamPool::Get(uint32_t size) {
    CLock guard(&m_lock);
    // With the default capacities, size 256 stays on the first shelf and 257 goes to the second.
    std::size_t i = 0;
    while (i + 1 < kShelves && m_shelves[i].capacity < size) ++i;
    return Take(m_shelves[i], kSizedLimit);
}

TopStreamPtr TopStreamPool::Take(Shelf& shelf, std::size_t walkLimit) {
    std::vector<TopStreamPtr>& streams = shelf.streams;
    const std::size_t count = streams.size();
    const std::size_t walk = std::min(count, walkLimit);
    for (std::size_t i = 0; i < walk; ++i) {
        if (streams[i].use_count() >= 2) continue;
        // Copying the reference is an acquiring update of the count, so everything the
        // last holder did to the stream happens before we reuse it.
        TopStreamPtr stream = streams[i];
        // Hits near the front raise the score and hits near the end lower it: of 12 streams, index
        // 0 adds 50 and index 11 adds 50 - 91 = -41. Starting from 0, 21 hits at index 0 pass
        // 1000.
        shelf.score += 50 - static_cast<int32_t>(static_cast<uint64_t>(i) * 100 / count);
        if (count > m_idle_limit && shelf.score > 1000) {
            // The holder of the newest stream (if any) keeps it; the pool only forgets it.
            streams.pop_back();
            shelf.score = 0;
        }
        stream->SetUsedSize(0);
        stream->SetPos(0);
        return stream;
    }
    auto stream = std::make_shared<TopStream>(shelf.capacity, TopStream::kNoFill);
    if (count < walkLimit) {
        streams.push_back(stream);
        shelf.score = 0;
    }
    return stream;
}

void TopStreamPool::ReleaseIdle() {
    CLock guard(&m_lock);
    for (Shelf& shelf : m_shelves) {
        std::vector<TopStreamPtr>& streams = shelf.streams;
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [](const TopStreamPtr& stream) { return stream.use_count() < 2; }),
                      streams.end());
        shelf.score = 0;
    }
}

std::size_t TopStreamPool::Count() const {
    CLock guard(&m_lock);
    std::size_t n = 0;
    for (const Shelf& shelf : m_shelves) n += shelf.streams.size();
    return n;
}

int32_t TopStreamPool::Score() const {
    CLock guard(&m_lock);
    return m_shelves[kShelves - 1].score;
}
