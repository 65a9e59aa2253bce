#pragma once
// The blocking requests of one FI layer object that wait for their responses, under their
// request keys, and the pool of idle wait records they are taken from.
//
// A response is stored in its record under the table's lock; its waiter is woken after
// every lock is let go (a waiter woken under one would block on it at once), through the
// CompletedRequest handle. Until that wake is done the record is not handed to another
// request, so that a late wake can never end a later request's wait.
//
// Steady state allocates nothing: records, the map's nodes and the pool's room are kept
// for the next request once a request has used them.
//
// Threads: any. Take, Remove and GiveBack come from the requesting threads, Store from
// the receive-queue thread, TryStore from the link's receive thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fi/WaitRecord.h"
#include "orv/IOrvLayerUser.h"
#include "platform/CriticalSection.h"
#include "runtime/CLock.h"

namespace OrvStack {

class PendingRequests {
public:
    PendingRequests() = default;
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // A record now waiting under key for a response into the caller's buffers, its event
    // reset; null when a request already waits under key.
    WaitRecord* Take(int64_t key, OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut, uint32_t startTick);

    // Stores the response in the record waiting under key and reserves the record for the
    // wake, which `wake` then holds. False when none waits under key. Throws when the
    // record lacks the caller's buffers.
    bool Store(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
               const TopStreamPtr& packet, CompletedRequest& wake);
    // The same without blocking: false also when the lock is held elsewhere for longer than
    // a brief wait, or the record lacks the caller's buffers.
    bool TryStore(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
                  const TopStreamPtr& packet, CompletedRequest& wake);
    // Wakes the waiter of a stored response; a handle without a request does nothing.
    static void Wake(const CompletedRequest& completed);

    bool Contains(int64_t key);
    // The record waiting under key stops waiting; it stays the table's and goes back to the
    // pool with GiveBack. Null when none waits under key.
    WaitRecord* Remove(int64_t key);
    // Back to the pool (null does nothing), once a wake under way has set its event or
    // after a brief wait for it: a record still owed a wake is passed over by Take.
    void GiveBack(WaitRecord* record);

    // Calls f(WaitRecord&) for every waiting record, under the lock.
    template <class F>
    void ForEachWaiting(F f) {
        CLock lock(&m_lock);
        for (const auto& [key, record] : m_waiting) {
            (void)key;
            f(*record);
        }
    }

    size_t WaitingCount();
    size_t PooledCount();

private:
    using WaitingMap = std::map<int64_t, WaitRecord*>;

    // Under m_lock.
    bool StoreLocked(int64_t key, const OrvProtocol::FiHeader& fi, const OrvProtocol::OrvHeader& header,
                     const TopStreamPtr& packet, CompletedRequest& wake, bool throwIfUnusable);
    WaitRecord* IdleRecordLocked();

    platform::CriticalSection m_lock;
    WaitingMap m_waiting;                                // under m_lock
    std::vector<WaitingMap::node_type> m_spare_nodes;    // under m_lock: nodes kept for the next Take
    std::vector<WaitRecord*> m_pool;                     // under m_lock: idle records
    std::vector<std::unique_ptr<WaitRecord>> m_records;  // under m_lock: every record, waiting or idle
};

}  // namespace OrvStack
