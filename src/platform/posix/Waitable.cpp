// Events, semaphores and Win32-style waits built on futexes.
//
// A wait on one object holds that object's lock while it looks, and sleeps on the object's
// sequence word; a signal moves the word and wakes as many sleepers as it may satisfy.
//
// A wait on several objects first polls them in index order. If none is signalled it links
// its thread's Waiter into every object (looking at each as it does), and then repeats:
// clear the mark, poll in index order, sleep until marked. A signaller changes the state
// and marks every linked waiter under the object's lock, so a signal that lands after a
// poll always leaves the mark set: no wake-up is lost, and only the object a wait reports
// is consumed. Polls skip, without locking, the objects that show no signal; the state and
// the mark are sequentially consistent atomics, so a skipped object's later signal is
// always seen as a mark.
//
// A wait that may block holds a reference on its objects, so a concurrent closeHandle
// cannot free one under it. A signaller takes one only when it has sleepers to wake after
// its lock: whoever sees its signal takes the lock first, so it cannot close the object
// before the signaller has let go of it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <type_traits>

#include "platform/Waitable.h"
#include "platform/posix/WaitObject.h"

namespace platform {
namespace posix {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_trivially_destructible_v<Waiter>);

// When a wait with a time-out gives up, on the monotonic clock.
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs) : m_forever(timeoutMs == kInfinite) {
        if (m_forever) return;
        clock_gettime(CLOCK_MONOTONIC, &m_at);
        m_at.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        m_at.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (m_at.tv_nsec >= 1000000000L) {
            m_at.tv_nsec -= 1000000000L;
            ++m_at.tv_sec;
        }
    }
    const timespec* at() const { return m_forever ? nullptr : &m_at; }
    bool passed() const {
        if (m_forever) return false;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > m_at.tv_sec || (now.tv_sec == m_at.tv_sec && now.tv_nsec >= m_at.tv_nsec);
    }

private:
    bool m_forever;
    timespec m_at{};
};

uint32_t* wordOf(std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(&word);
}

// Sleeps while word holds expected, until woken (possibly spuriously) or the deadline.
// False only when the deadline passed.
bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const Deadline& deadline) {
    const long r = syscall(SYS_futex, wordOf(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline.at(), nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

// Only the address is used: waking memory that has been reused costs its sleeper (if any)
// a spurious wake-up and nothing else.
void futexWake(std::atomic<uint32_t>& word, uint32_t count) {
    const int n = count > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    syscall(SYS_futex, wordOf(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace

Waiter& Waiter::current() {
    thread_local Waiter waiter;
    return waiter;
}

void Wakeups::mark(Waiter* waiter) {
    // Not asleep: it polls again before it sleeps, because the mark fails its sleep.
    if (waiter->m_state.exchange(Waiter::kNotified) != Waiter::kSleeping) return;
    if (m_count == kCapacity) {
        futexWake(waiter->m_state, 1);  // still linked, so still there
        return;
    }
    m_waiters[m_count++] = waiter;
}

void Wakeups::wakeSleepers(WaitObject* object, uint32_t count) {
    object->addRef();
    m_object = object;
    m_object_count = count;
}

Wakeups::~Wakeups() {
    // Address only: a waiter whose wait (or whole thread) has ended meanwhile gets at most
    // a spurious wake-up of whatever sleeps there now.
    for (uint32_t i = 0; i < m_count; ++i) futexWake(m_waiters[i]->m_state, 1);
    if (m_object != nullptr) {
        futexWake(m_object->m_sequence, m_object_count);
        m_object->release();
    }
}

WaitObject::~WaitObject() = default;

WaitObject* WaitObject::fromHandle(Handle handle) {
    if (handle == nullptr || handle == kInvalidHandle) return nullptr;
    if (reinterpret_cast<uintptr_t>(handle) % alignof(WaitObject) != 0) return nullptr;
    auto* object = static_cast<WaitObject*>(handle);
    if (object->m_tag.load(std::memory_order_relaxed) != kTag) return nullptr;
    return object;
}

void WaitObject::release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_tag.store(kDeadTag, std::memory_order_relaxed);
        delete this;
    }
}

bool WaitObject::tryConsumeLocked() {
    switch (m_kind) {
        case ObjectKind::Event:
        case ObjectKind::Thread:
            if (!m_signalled.load(std::memory_order_relaxed)) return false;
            if (!m_manual_reset) m_signalled.store(false);
            return true;
        case ObjectKind::Semaphore: {
            const int32_t count = m_count.load(std::memory_order_relaxed);
            if (count <= 0) return false;
            m_count.store(count - 1);
            return true;
        }
    }
    return false;
}

void WaitObject::wakeWaitersLocked(Wakeups& wakeups, uint32_t sleepersToWake) {
    for (WaitNode* node = m_waiters; node != nullptr; node = node->next) wakeups.mark(node->waiter);
    if (m_sleepers > 0) {
        // A sleeper that read the old value and has not slept yet does not sleep now.
        m_sequence.fetch_add(1);
        wakeups.wakeSleepers(this, sleepersToWake < m_sleepers ? sleepersToWake : m_sleepers);
    }
}

void WaitObject::linkLocked(WaitNode* node) {
    node->prev = nullptr;
    node->next = m_waiters;
    if (m_waiters != nullptr) m_waiters->prev = node;
    m_waiters = node;
}

void WaitObject::unlinkLocked(WaitNode* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        m_waiters = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
}

namespace {

// One object: its lock, its sequence word, nothing else.
uint32_t waitSingle(WaitObject* object, uint32_t timeoutMs) {
    if (timeoutMs == 0) {
        if (!object->maybeSignalled()) return kWaitTimeout;
        std::lock_guard<std::mutex> lock(object->m_mutex);
        return object->tryConsumeLocked() ? kWaitObject0 : kWaitTimeout;
    }
    object->addRef();
    uint32_t result = kWaitTimeout;
    {
        std::unique_lock<std::mutex> lock(object->m_mutex);
        if (object->tryConsumeLocked()) {
            result = kWaitObject0;
        } else {
            const Deadline deadline(timeoutMs);
            ++object->m_sleepers;
            for (;;) {
                const uint32_t seen = object->m_sequence.load(std::memory_order_relaxed);
                lock.unlock();
                const bool inTime = futexWait(object->m_sequence, seen, deadline);
                lock.lock();
                // Looked at even when the time is up, so that a signal racing the deadline is
                // not left behind unreported.
                if (object->tryConsumeLocked()) {
                    result = kWaitObject0;
                    break;
                }
                if (!inTime || deadline.passed()) break;
            }
            --object->m_sleepers;
        }
    }
    object->release();
    return result;
}

// The objects of one wait on several, with a reference on each while it may block.
class WaitSet {
public:
    WaitSet(uint32_t count, const Handle* handles, bool mayBlock) : m_referenced(mayBlock) {
        for (uint32_t i = 0; i < count; ++i) {
            WaitObject* object = WaitObject::fromHandle(handles[i]);
            if (object == nullptr) {
                m_valid = false;
                break;
            }
            m_objects[m_count++] = object;
        }
        if (m_valid && m_referenced) {
            for (uint32_t i = 0; i < m_count; ++i) m_objects[i]->addRef();
        } else {
            m_referenced = false;
        }
    }
    ~WaitSet() {
        for (uint32_t i = 0; i < m_linked; ++i) {
            std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
            m_objects[i]->unlinkLocked(&m_nodes[i]);
        }
        if (m_referenced) {
            for (uint32_t i = 0; i < m_count; ++i) m_objects[i]->release();
        }
    }
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    bool valid() const { return m_valid; }

    // Lowest signalled index, consumed; -1 when none.
    int poll() {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (!m_objects[i]->maybeSignalled()) continue;
            std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
            if (m_objects[i]->tryConsumeLocked()) return static_cast<int>(i);
        }
        return -1;
    }

    // Links the waiter into the objects in index order and polls each under the same lock;
    // stops at the first one signalled, consumed, and returns its index (-1 when none).
    int linkAndPoll(Waiter& waiter) {
        for (uint32_t i = 0; i < m_count; ++i) {
            std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
            if (m_objects[i]->tryConsumeLocked()) return static_cast<int>(i);
            m_nodes[i].waiter = &waiter;
            m_objects[i]->linkLocked(&m_nodes[i]);
            m_linked = i + 1;
        }
        return -1;
    }

private:
    // Only the first m_count (and m_linked) are used; not cleared, as every wait builds one.
    WaitObject* m_objects[kMaximumWaitObjects];
    WaitNode m_nodes[kMaximumWaitObjects];
    uint32_t m_count = 0;
    uint32_t m_linked = 0;
    bool m_valid = true;
    bool m_referenced;
};

uint32_t waitSeveral(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    WaitSet set(count, objects, timeoutMs != 0);
    if (!set.valid()) return kWaitFailed;

    int index = set.poll();
    if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
    if (timeoutMs == 0) return kWaitTimeout;

    const Deadline deadline(timeoutMs);
    Waiter& waiter = Waiter::current();
    waiter.m_state.store(Waiter::kIdle);
    index = set.linkAndPoll(waiter);
    while (index < 0) {
        uint32_t idle = Waiter::kIdle;
        if (waiter.m_state.compare_exchange_strong(idle, Waiter::kSleeping) &&
            !futexWait(waiter.m_state, Waiter::kSleeping, deadline)) {
            // One last look so that a signal racing the deadline is not left behind
            // unreported when it was already there.
            index = set.poll();
            break;
        }
        waiter.m_state.store(Waiter::kIdle);
        index = set.poll();
        if (index < 0 && deadline.passed()) break;
    }
    return index >= 0 ? kWaitObject0 + static_cast<uint32_t>(index) : kWaitTimeout;
}

WaitObject* objectOf(Handle handle, ObjectKind kind) {
    WaitObject* object = WaitObject::fromHandle(handle);
    return object != nullptr && object->kind() == kind ? object : nullptr;
}

}  // namespace
}  // namespace posix

using posix::ObjectKind;
using posix::WaitObject;

Handle createEvent(bool manualReset, bool initiallySignalled) {
    auto* event = new WaitObject(ObjectKind::Event);
    event->m_manual_reset = manualReset;
    event->m_signalled.store(initiallySignalled);
    return event->handle();
}

bool setEvent(Handle handle) {
    WaitObject* event = posix::objectOf(handle, ObjectKind::Event);
    if (event == nullptr) return false;
    posix::Wakeups wakeups;  // destroyed after the lock below
    std::lock_guard<std::mutex> lock(event->m_mutex);
    if (!event->m_signalled.load(std::memory_order_relaxed)) {
        event->m_signalled.store(true);
        event->wakeWaitersLocked(wakeups, event->m_manual_reset ? WaitObject::kWakeAll : 1);
    }
    return true;
}

bool resetEvent(Handle handle) {
    WaitObject* event = posix::objectOf(handle, ObjectKind::Event);
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->m_mutex);
    event->m_signalled.store(false);
    return true;
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return nullptr;
    auto* semaphore = new WaitObject(ObjectKind::Semaphore);
    semaphore->m_count.store(initialCount);
    semaphore->m_maximum = maximumCount;
    return semaphore->handle();
}

bool releaseSemaphore(Handle handle, int32_t releaseCount, int32_t* previousCount) {
    WaitObject* semaphore = posix::objectOf(handle, ObjectKind::Semaphore);
    if (semaphore == nullptr || releaseCount <= 0) return false;
    posix::Wakeups wakeups;  // destroyed after the lock below
    std::lock_guard<std::mutex> lock(semaphore->m_mutex);
    const int32_t count = semaphore->m_count.load(std::memory_order_relaxed);
    if (releaseCount > semaphore->m_maximum - count) return false;
    if (previousCount != nullptr) *previousCount = count;
    semaphore->m_count.store(count + releaseCount);
    semaphore->wakeWaitersLocked(wakeups, static_cast<uint32_t>(releaseCount));
    return true;
}

uint32_t waitOne(Handle object, uint32_t timeoutMs) {
    WaitObject* waitObject = WaitObject::fromHandle(object);
    return waitObject != nullptr ? posix::waitSingle(waitObject, timeoutMs) : kWaitFailed;
}

uint32_t waitAny(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) return kWaitFailed;
    if (count == 1) return waitOne(objects[0], timeoutMs);
    return posix::waitSeveral(count, objects, timeoutMs);
}

bool closeHandle(Handle handle) {
    WaitObject* object = WaitObject::fromHandle(handle);
    if (object == nullptr) return false;
    if (object->kind() == ObjectKind::Thread) {
        posix::closeThreadHandle(object);
    } else {
        object->release();
    }
    return true;
}

}  // namespace platform
