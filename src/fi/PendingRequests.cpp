#include "fi/PendingRequests.h"

#include <stdexcept>
#include <utility>

#include "platform/Threads.h"
#include "platform/common/CpuRelax.h"

namespace OrvStack {

WaitRecord* PendingRequests::IdleRecordLocked() {
    // The most recently given back first (warm in the cache); one whose last completion
    // has yet to set its event is passed over: a reset before that set would leave the new
    // request woken with nothing stored.
    for (size_t i = m_pool.size(); i-- > 0;) {
        WaitRecord* record = m_pool[i];
        if (record->wakes_pending.load(std::memory_order_acquire) != 0) continue;
        m_pool[i] = m_pool.back();
        m_pool.pop_back();
        record->event.Reset();
        return record;
    }
    m_records.push_back(std::make_unique<WaitRecord>());
    return m_records.back().get();
}

WaitRecord* PendingRequests::Take(int64_t key, OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut,
                                  uint32_t startTick) {
    CLock lock(&m_lock);
    if (m_waiting.count(key) != 0) return nullptr;
    WaitRecord* record = IdleRecordLocked();
    record->key = key;
    record->state = 0;
    record->start_tick = startTick;
    record->orv_header = orvOut;
    record->fi_header = fiOut;
    record->response.reset();
    record->lost = false;
    record->lost_at_start = false;
    record->aborted = false;
    if (m_spare_nodes.empty()) {
        m_waiting.emplace(key, record);
    } else {
        WaitingMap::node_type node = std::move(m_spare_nodes.back());
        m_spare_nodes.pop_back();
        node.key() = key;
        node.mapped() = record;
        m_waiting.insert(std::move(node));
    }
    return record;
}

bool PendingRequests::StoreLocked(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
                                  const TopStreamPtr& packet, CompletedRequest& wake, bool throwIfUnusable) {
    const auto it = m_waiting.empty() ? m_waiting.end() : m_waiting.find(key);
    if (it == m_waiting.end()) return false;
    WaitRecord& record = *it->second;
    if (record.fi_header == nullptr) {
        if (!throwIfUnusable) return false;
        throw std::runtime_error("FiLayerImpl::Receive() list_it->fi_header is NULL.");
    }
    if (record.orv_header == nullptr) {
        if (!throwIfUnusable) return false;
        throw std::runtime_error("FiLayerImpl::Receive() list_it->orv_header is NULL.");
    }
    *record.fi_header = fi;
    *record.orv_header = header;
    record.response = packet;
    record.state = 1;
    record.wakes_pending.fetch_add(1);
    wake.request = &record;
    return true;
}

bool PendingRequests::Store(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
                            const TopStreamPtr& packet, CompletedRequest& wake) {
    CLock lock(&m_lock);
    return StoreLocked(key, fi, header, packet, wake, true);
}

bool PendingRequests::TryStore(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
                               const TopStreamPtr& packet, CompletedRequest& wake) {
    CCritLock lock(&m_lock);
    if (!lock.TryLockBriefly()) return false;
    return StoreLocked(key, fi, header, packet, wake, false);
}

void PendingRequests::Wake(const CompletedRequest& completed) {
    if (completed.request != nullptr) completed.request->Wake();
}

bool PendingRequests::Contains(int64_t key) {
    CLock lock(&m_lock);
    return m_waiting.count(key) != 0;
}

WaitRecord* PendingRequests::Remove(int64_t key) {
    CLock lock(&m_lock);
    const auto it = m_waiting.find(key);
    if (it == m_waiting.end()) return nullptr;
    WaitingMap::node_type node = m_waiting.extract(it);
    WaitRecord* record = node.mapped();
    m_spare_nodes.push_back(std::move(node));
    return record;
}

void PendingRequests::GiveBack(WaitRecord* record) {
    if (record == nullptr) return;
    // The completer that woke this request lets go of the record just after setting its
    // event (unless it is preempted right then): waited out briefly, so that the next
    // request reuses the record rather than passing over it.
    const int spins = platform::common::briefTries();
    for (int i = 0; i < spins + 16 && record->wakes_pending.load(std::memory_order_acquire) != 0; ++i) {
        if (i < spins)
            platform::common::relaxCpu();
        else
            platform::sleepMs(0);
    }
    record->response.reset();
    record->orv_header = nullptr;
    record->fi_header = nullptr;
    CLock lock(&m_lock);
    m_pool.push_back(record);
}

size_t PendingRequests::WaitingCount() {
    CLock lock(&m_lock);
    return m_waiting.size();
}

size_t PendingRequests::PooledCount() {
    CLock lock(&m_lock);
    return m_pool.size();
}

}  // namespace OrvStack
