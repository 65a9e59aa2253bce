#pragma once
// How the blocking requests of one connection learn that it went down. Shared by the
// base FI layer object and its device objects, since the ORV layer tells only some of
// them. A loss ends every request waiting at that moment; a loss that finds none waiting
// is kept for the next request to come, until the connection is back. Once closed
// (the client is shutting down) every request ends at once and nothing more is sent.
#include <set>

#include "fi/WaitRecord.h"
#include "platform/CriticalSection.h"
#include "runtime/CLock.h"

namespace OrvStack {

class LinkLossSignal {
public:
    // Raised at first: no connection has been made yet.
    LinkLossSignal() = default;
    LinkLossSignal(const LinkLossSignal&) = delete;
    LinkLossSignal& operator=(const LinkLossSignal&) = delete;

    // The record starts waiting; it is ended at once by a kept loss or after Close.
    // False once closed: the request must not be sent.
    bool Enlist(WaitRecord* record) {
        CLock lock(&m_lock);
        m_waiting.insert(record);
        if (m_closed || m_kept) {
            m_kept = false;
            End(*record);
            record->lost_at_start = true;
        }
        return !m_closed;
    }

    // The record stopped waiting; its lost flag is final from here on.
    void Delist(WaitRecord* record) {
        CLock lock(&m_lock);
        m_waiting.erase(record);
    }

    void Raise() {
        CLock lock(&m_lock);
        if (m_waiting.empty()) {
            m_kept = true;
            return;
        }
        for (WaitRecord* record : m_waiting) End(*record);
    }

    void Clear() {
        CLock lock(&m_lock);
        m_kept = false;
    }

    void Close() {
        CLock lock(&m_lock);
        m_closed = true;
        for (WaitRecord* record : m_waiting) End(*record);
    }

    bool IsClosed() {
        CLock lock(&m_lock);
        return m_closed;
    }

private:
    static void End(WaitRecord& record) {
        record.lost = true;
        record.event.Set();
    }

    platform::CriticalSection m_lock;
    std::set<WaitRecord*> m_waiting;  // under m_lock
    bool m_kept = true;               // under m_lock
    bool m_closed = false;            // under m_lock
};

}  // namespace OrvStack
