#pragma once
// How the blocking requests of one connection learn that it went down. Shared by the
// base FI layer object and its device objects, since the ORV layer tells only some of
// them. A loss ends every request waiting at that moment; a loss that finds none waiting
// is kept for the next request to come, until the connection is back. Once closed
// (the client is shutting down) every request ends at once and nothing more is sent.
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
        Link(record);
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
        Unlink(record);
    }

    void Raise() {
        CLock lock(&m_lock);
        if (m_first == nullptr) {
            m_kept = true;
            return;
        }
        EndAll();
    }

    void Clear() {
        CLock lock(&m_lock);
        m_kept = false;
    }

    void Close() {
        CLock lock(&m_lock);
        m_closed = true;
        EndAll();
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

    void Link(WaitRecord* record) {
        if (record->loss_listed) return;
        record->loss_prev = nullptr;
        record->loss_next = m_first;
        if (m_first != nullptr) m_first->loss_prev = record;
        m_first = record;
        record->loss_listed = true;
    }

    void Unlink(WaitRecord* record) {
        if (!record->loss_listed) return;
        if (record->loss_prev != nullptr)
            record->loss_prev->loss_next = record->loss_next;
        else
            m_first = record->loss_next;
        if (record->loss_next != nullptr) record->loss_next->loss_prev = record->loss_prev;
        record->loss_prev = record->loss_next = nullptr;
        record->loss_listed = false;
    }

    void EndAll() {
        for (WaitRecord* record = m_first; record != nullptr; record = record->loss_next) End(*record);
    }

    platform::CriticalSection m_lock;
    WaitRecord* m_first = nullptr;  // the waiting records, under m_lock
    bool m_kept = true;             // under m_lock
    bool m_closed = false;          // under m_lock
};

}  // namespace OrvStack
