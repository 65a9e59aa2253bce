#include "serialization/TopStreamPool.h"

#include <memory>

#include "runtime/CLock.h"

TopStreamPool::TopStreamPool(uint32_t streamCapacity, uint32_t idleLimit)
    : m_stream_capacity(streamCapacity), m_idle_limit(idleLimit) {}

TopStreamPool::~TopStreamPool() = default;

TopStreamPtr TopStreamPool::Get() {
    CLock guard(&m_lock);
    const std::size_t count = m_streams.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (m_streams[i].use_count() >= 2) continue;
        // Copying the reference is an acquiring update of the count, so everything the
        // last holder did to the stream happens before we reuse it.
        TopStreamPtr stream = m_streams[i];
        m_score += 50 - static_cast<int32_t>(static_cast<uint64_t>(i) * 100 / count);
        if (count > m_idle_limit && m_score > 1000) {
            // The holder of the newest stream (if any) keeps it; the pool only forgets it.
            m_streams.pop_back();
            m_score = 0;
        }
        stream->SetUsedSize(0);
        stream->SetPos(0);
        return stream;
    }
    auto stream = std::make_shared<TopStream>(m_stream_capacity);
    m_streams.push_back(stream);
    m_score = 0;
    return stream;
}

std::size_t TopStreamPool::Count() const {
    CLock guard(&m_lock);
    return m_streams.size();
}

int32_t TopStreamPool::Score() const {
    CLock guard(&m_lock);
    return m_score;
}
