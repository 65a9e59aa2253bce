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

// One thread blocked in waitOne/waitAny. It is registered with every object it waits on;
// a signalling thread marks it and wakes it. Each waiter has its own condition variable,
// so no lock is shared between unrelated waits.
//
// Shared by the wait and by every signaller that has marked it but not yet woken it; the
// last of them deletes it, so a wait that ends meanwhile neither waits for the signaller
// nor leaves it a dangling condition variable.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
    std::atomic<uint32_t> refs{1};

    void addRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

// The waiters one signal marked, woken when this goes out of scope: declared before the
// object's lock is taken, it wakes them after the lock is left. A waiter woken while the
// signaller still holds the lock would block on it at once, costing two more context
// switches whenever the waiter is placed on the signaller's CPU.
class Wakeups {
public:
    Wakeups() = default;
    ~Wakeups();
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

    // Under the object's lock, with the waiter marked. False when full: wake it there.
    bool add(Waiter* waiter);

private:
    static constexpr uint32_t kCapacity = 8;
    Waiter* m_waiters[kCapacity] = {};
    uint32_t m_count = 0;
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
    // Under m_mutex, after the state became signalled: marks every waiter; wakeups wakes
    // them once m_mutex is left.
    void notifyWaitersLocked(Wakeups& wakeups);

    std::mutex m_mutex;
    std::vector<Waiter*> m_waiters;

    // Event state.
    bool m_manual_reset = false;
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
