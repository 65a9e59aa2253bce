// Events, semaphores and Win32-style waits built on per-waiter condition variables.
//
// A wait first polls its objects in index order. If none is signalled it registers its
// Waiter with every object, and then repeats: clear the mark, poll in index order, sleep
// until marked. A signaller changes the state and marks every registered waiter under the
// object's lock, so a signal that lands after a poll always leaves the mark set: no wake-up
// is lost, and only the object a wait reports is consumed.
#include <algorithm>
#include <chrono>
#include <new>

#include "platform/Waitable.h"
#include "platform/posix/WaitObject.h"

namespace platform {
namespace posix {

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
            if (!m_signalled) return false;
            if (!m_manual_reset) m_signalled = false;
            return true;
        case ObjectKind::Semaphore:
            if (m_count <= 0) return false;
            --m_count;
            return true;
    }
    return false;
}

void WaitObject::notifyWaitersLocked(Wakeups& wakeups) {
    for (Waiter* waiter : m_waiters) {
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->notified = true;
        }
        // Either a reference taken before m_mutex is left, or woken here: the waiter takes
        // m_mutex to unregister before it drops its own reference.
        if (!wakeups.add(waiter)) waiter->cv.notify_one();
    }
}

bool Wakeups::add(Waiter* waiter) {
    if (m_count == kCapacity) return false;
    waiter->addRef();
    m_waiters[m_count++] = waiter;
    return true;
}

Wakeups::~Wakeups() {
    for (uint32_t i = 0; i < m_count; ++i) {
        m_waiters[i]->cv.notify_one();
        m_waiters[i]->release();
    }
}

namespace {

// Holds a reference on every object of one wait so that a concurrent closeHandle cannot
// free an object under it.
class WaitSet {
public:
    WaitSet(uint32_t count, const Handle* handles) {
        for (uint32_t i = 0; i < count; ++i) {
            WaitObject* object = WaitObject::fromHandle(handles[i]);
            if (object == nullptr) {
                m_valid = false;
                return;
            }
            object->addRef();
            m_objects[m_count++] = object;
        }
    }
    ~WaitSet() {
        if (m_registered) {
            for (uint32_t i = 0; i < m_count; ++i) {
                std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
                auto& list = m_objects[i]->m_waiters;
                auto it = std::find(list.begin(), list.end(), m_waiter);
                if (it != list.end()) {
                    *it = list.back();
                    list.pop_back();
                }
            }
        }
        if (m_waiter != nullptr) m_waiter->release();  // a signaller may still hold it
        for (uint32_t i = 0; i < m_count; ++i) m_objects[i]->release();
    }
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    bool valid() const { return m_valid; }

    // Lowest signalled index, consumed; -1 when none.
    int poll() {
        for (uint32_t i = 0; i < m_count; ++i) {
            std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
            if (m_objects[i]->tryConsumeLocked()) return static_cast<int>(i);
        }
        return -1;
    }

    // False when there is no memory for the Waiter.
    bool registerWaiter() {
        m_waiter = new (std::nothrow) Waiter;
        if (m_waiter == nullptr) return false;
        for (uint32_t i = 0; i < m_count; ++i) {
            std::lock_guard<std::mutex> lock(m_objects[i]->m_mutex);
            m_objects[i]->m_waiters.push_back(m_waiter);
        }
        m_registered = true;
        return true;
    }

    void clearMark() {
        std::lock_guard<std::mutex> lock(m_waiter->mutex);
        m_waiter->notified = false;
    }

    // False when the deadline passed without a mark.
    template <typename Deadline>
    bool sleep(bool forever, Deadline deadline) {
        std::unique_lock<std::mutex> lock(m_waiter->mutex);
        if (forever) {
            m_waiter->cv.wait(lock, [this] { return m_waiter->notified; });
            return true;
        }
        return m_waiter->cv.wait_until(lock, deadline, [this] { return m_waiter->notified; });
    }

private:
    WaitObject* m_objects[kMaximumWaitObjects] = {};
    uint32_t m_count = 0;
    bool m_valid = true;
    bool m_registered = false;
    Waiter* m_waiter = nullptr;
};

// A reference for the length of one set/reset/release: the thread that wakes from the
// signal may close the handle at once, while the signaller is still unlocking.
class ObjectRef {
public:
    ObjectRef(Handle handle, ObjectKind kind) {
        WaitObject* object = WaitObject::fromHandle(handle);
        if (object != nullptr && object->kind() == kind) {
            object->addRef();
            m_object = object;
        }
    }
    ~ObjectRef() {
        if (m_object != nullptr) m_object->release();
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    WaitObject* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    WaitObject* m_object = nullptr;
};

}  // namespace
}  // namespace posix

using posix::ObjectKind;
using posix::WaitObject;

Handle createEvent(bool manualReset, bool initiallySignalled) {
    auto* event = new WaitObject(ObjectKind::Event);
    event->m_manual_reset = manualReset;
    event->m_signalled = initiallySignalled;
    return event->handle();
}

bool setEvent(Handle handle) {
    posix::ObjectRef event(handle, ObjectKind::Event);
    if (!event) return false;
    posix::Wakeups wakeups;  // destroyed after the lock below
    std::lock_guard<std::mutex> lock(event->m_mutex);
    if (!event->m_signalled) {
        event->m_signalled = true;
        event->notifyWaitersLocked(wakeups);
    }
    return true;
}

bool resetEvent(Handle handle) {
    posix::ObjectRef event(handle, ObjectKind::Event);
    if (!event) return false;
    std::lock_guard<std::mutex> lock(event->m_mutex);
    event->m_signalled = false;
    return true;
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return nullptr;
    auto* semaphore = new WaitObject(ObjectKind::Semaphore);
    semaphore->m_count = initialCount;
    semaphore->m_maximum = maximumCount;
    return semaphore->handle();
}

bool releaseSemaphore(Handle handle, int32_t releaseCount, int32_t* previousCount) {
    posix::ObjectRef semaphore(handle, ObjectKind::Semaphore);
    if (!semaphore || releaseCount <= 0) return false;
    posix::Wakeups wakeups;  // destroyed after the lock below
    std::lock_guard<std::mutex> lock(semaphore->m_mutex);
    if (releaseCount > semaphore->m_maximum - semaphore->m_count) return false;
    if (previousCount != nullptr) *previousCount = semaphore->m_count;
    semaphore->m_count += releaseCount;
    semaphore->notifyWaitersLocked(wakeups);
    return true;
}

uint32_t waitOne(Handle object, uint32_t timeoutMs) {
    return waitAny(1, &object, timeoutMs);
}

uint32_t waitAny(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) return kWaitFailed;
    posix::WaitSet set(count, objects);
    if (!set.valid()) return kWaitFailed;

    int index = set.poll();
    if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
    if (timeoutMs == 0) return kWaitTimeout;

    const bool forever = timeoutMs == kInfinite;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!set.registerWaiter()) return kWaitFailed;
    for (;;) {
        set.clearMark();
        index = set.poll();
        if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
        if (!set.sleep(forever, deadline)) {
            // One last look so that a signal racing the deadline is not left behind
            // unreported when it was already there.
            index = set.poll();
            return index >= 0 ? kWaitObject0 + static_cast<uint32_t>(index) : kWaitTimeout;
        }
    }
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
