#pragma once
// The kernel-object model behind Handle on POSIX: events, semaphores and threads share one
// header so that waitAny can treat them alike. Private to the posix backend.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Handle.h"

namespace platform::posix {

// One thread blocked in waitOne/waitAny. It lives on that thread's stack and is registered
// with every object it waits on; a signalling thread marks it and wakes it. Each waiter
// has its own condition variable, so no lock is shared between unrelated waits.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
};

enum class ObjectKind : uint32_t { Event, Semaphore, Thread };

class WaitObject {
    // First, so that the tag check reads as little as possible of a wrong pointer.
    static constexpr uint32_t kTag = 0x4F525657u;
    static constexpr uint32_t kDeadTag = 0xDEADDEADu;
    std::atomic<uint32_t> m_tag{kTag};

public:
    explicit WaitObject(ObjectKind kind) : m_kind(kind) {}
    virtual ~WaitObject();
    WaitObject(const WaitObject&) = delete;
    WaitObject& operator=(const WaitObject&) = delete;

    // Null for null, kInvalidHandle or anything that does not carry our tag. A stale
    // pointer to freed memory cannot be told apart cheaply; the tag only catches the
    // common mistakes.
    static WaitObject* fromHandle(Handle handle);
    Handle handle() { return this; }
    ObjectKind kind() const { return m_kind; }

    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release();

    // Under m_mutex: is the object signalled, and if so take the signal (auto-reset event
    // reset, semaphore decremented; a finished thread and a manual event stay signalled).
    bool tryConsumeLocked();
    // Under m_mutex, after the state became signalled.
    void notifyWaitersLocked();

    std::mutex m_mutex;
    std::vector<Waiter*> m_waiters;

    // Event state.
    bool m_manualReset = false;
    bool m_signalled = false;
    // Semaphore state.
    int32_t m_count = 0;
    int32_t m_maximum = 0;

private:
    ObjectKind m_kind;
    std::atomic<int32_t> m_refs{1};
};

// Called by closeHandle for thread objects: joins or detaches the thread, then drops the
// handle's reference.
void closeThreadHandle(WaitObject* thread);

}  // namespace platform::posix
