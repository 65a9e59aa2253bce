#pragma once
// The kernel-object model behind Handle on POSIX: events, semaphores and threads share one
// header so that waitAny can treat them alike. Private to the posix backend.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Handle.h"

namespace platform::posix {

// The sleeping side of a thread's waits on several objects, one per thread (thread_local)
// and never freed while the thread lives, so a signaller may still wake it after the wait
// it marked has ended: the late wake-up lands on a later wait of the same thread, which
// takes it as spurious and looks at its objects again. Trivially destructible on purpose:
// a thread_local with a destructor would keep the library loaded after its last unload.
struct Waiter {
    static constexpr uint32_t kIdle = 0;      // polling its objects
    static constexpr uint32_t kSleeping = 1;  // about to sleep or asleep on m_state
    static constexpr uint32_t kNotified = 2;  // a signal came since it last cleared the mark

    std::atomic<uint32_t> m_state{kIdle};

    static Waiter& current();
};

// A Waiter's place in one object's list; lives on the waiting thread's stack and is only
// read under the object's lock while linked.
// Left uninitialised until linked: a wait keeps one per object on its stack.
struct WaitNode {
    Waiter* waiter;
    WaitNode* prev;
    WaitNode* next;
};

class WaitObject;

// The wake-ups one signal owes, made when this goes out of scope: declared before the
// object's lock is taken, it wakes after the lock is left. A waiter woken while the
// signaller still holds the lock would block on it at once, costing two more context
// switches whenever the waiter is placed on the signaller's CPU.
class Wakeups {
public:
    Wakeups() = default;
    ~Wakeups();
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

    // Under the object's lock, with the waiter still linked.
    void mark(Waiter* waiter);
    // Under the object's lock: wake count of the object's single-object sleepers. Holds a
    // reference, so the object outlives the wake-up even if a woken thread closes it.
    void wakeSleepers(WaitObject* object, uint32_t count);

private:
    static constexpr uint32_t kCapacity = 8;
    Waiter* m_waiters[kCapacity] = {};
    uint32_t m_count = 0;
    WaitObject* m_object = nullptr;
    uint32_t m_object_count = 0;
};

enum class ObjectKind : uint32_t { Event, Semaphore, Thread };

class WaitObject {
    // First, so that the tag check reads as little as possible of a wrong pointer.
    static constexpr uint32_t kTag = 0x4F525657u;
    static constexpr uint32_t kDeadTag = 0xDEADDEADu;
    std::atomic<uint32_t> m_tag{kTag};

public:
    static constexpr uint32_t kWakeAll = 0xFFFFFFFFu;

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

    // Without the lock: might a wait take it now? A false answer is exact at the moment of
    // the read; a true one is confirmed under m_mutex (which also keeps a signaller that is
    // still unlocking from having the object closed under it).
    bool maybeSignalled() const { return m_kind == ObjectKind::Semaphore ? m_count.load() > 0 : m_signalled.load(); }
    // Under m_mutex: is the object signalled, and if so take the signal (auto-reset event
    // reset, semaphore decremented; a finished thread and a manual event stay signalled).
    bool tryConsumeLocked();
    // Under m_mutex, after the state became signalled: marks every multi-object waiter and
    // wakes up to sleepersToWake single-object sleepers once m_mutex is left.
    void wakeWaitersLocked(Wakeups& wakeups, uint32_t sleepersToWake);

    void linkLocked(WaitNode* node);
    void unlinkLocked(WaitNode* node);

    std::mutex m_mutex;
    // Multi-object waiters, under m_mutex.
    WaitNode* m_waiters = nullptr;
    // Single-object waits sleep on m_sequence, which moves on each signal they may see;
    // m_sleepers counts them, under m_mutex.
    std::atomic<uint32_t> m_sequence{0};
    uint32_t m_sleepers = 0;

    // Event and thread state, written under m_mutex.
    bool m_manual_reset = false;
    std::atomic<bool> m_signalled{false};
    // Semaphore state, written under m_mutex.
    std::atomic<int32_t> m_count{0};
    int32_t m_maximum = 0;

private:
    ObjectKind m_kind;
    std::atomic<int32_t> m_refs{1};
};

// Called by closeHandle for thread objects: joins or detaches the thread, then drops the
// handle's reference.
void closeThreadHandle(WaitObject* thread);

}  // namespace platform::posix
