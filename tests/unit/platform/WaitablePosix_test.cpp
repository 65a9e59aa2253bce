// The POSIX wait objects from inside: closing a handle while a thread is asleep on it, and
// releases that must wake every sleeper they can satisfy. Looks at the backend's private
// object to know that a waiter really sleeps before it acts.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "platform/posix/WaitObject.h"

using namespace platform;

namespace {

// Threads asleep on handle: in one-object waits, or linked by waits on several.
uint32_t sleepersOn(Handle handle) {
    posix::WaitObject* object = posix::WaitObject::fromHandle(handle);
    std::lock_guard<std::mutex> lock(object->m_mutex);
    uint32_t n = object->m_sleepers;
    for (posix::WaitNode* node = object->m_waiters; node != nullptr; node = node->next) ++n;
    return n;
}

// Until at least n threads sleep on handle; false after a few seconds.
bool awaitSleepers(Handle handle, uint32_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sleepersOn(handle) < n) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

uint32_t waitForGo(void* go) {
    waitOne(go, kInfinite);
    return 0;
}

}  // namespace

// The handle goes while a thread sleeps on the object, alone or among others: the object
// stays until the wait has let go of it, and the wait ends as it would have (by time-out,
// by another object, or, for a thread, when the thread ends).
TEST(WaitablePosix, CloseWhileAnotherThreadSleepsOnTheObject) {
    enum class Kind { AutoEvent, ManualEvent, Semaphore, Thread };
    for (Kind kind : {Kind::AutoEvent, Kind::ManualEvent, Kind::Semaphore, Kind::Thread}) {
        for (bool several : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(kind) << (several ? ", among several" : ", alone"));
            Handle go = createEvent(true, false);
            Handle other = createEvent(false, false);
            Handle object = kind == Kind::AutoEvent     ? createEvent(false, false)
                            : kind == Kind::ManualEvent ? createEvent(true, false)
                            : kind == Kind::Semaphore   ? createSemaphore(0, 1)
                                                        : createSuspendedThread(&waitForGo, go, nullptr);
            ASSERT_NE(object, nullptr);
            if (kind == Kind::Thread) resumeThread(object);
            // A thread object ends its wait by ending; the others by time-out or by the other.
            const uint32_t timeoutMs = kind == Kind::Thread ? 5000 : several ? kInfinite : 20;
            uint32_t result = 0;
            std::thread waiter([&] {
                const Handle objects[] = {object, other};
                result = several ? waitAny(2, objects, timeoutMs) : waitOne(object, timeoutMs);
            });
            ASSERT_TRUE(awaitSleepers(object, 1));
            EXPECT_TRUE(closeHandle(object));
            if (kind == Kind::Thread) {
                setEvent(go);
            } else if (several) {
                setEvent(other);
            }
            waiter.join();
            const uint32_t expected = kind == Kind::Thread ? kWaitObject0 : several ? kWaitObject0 + 1 : kWaitTimeout;
            EXPECT_EQ(result, expected);
            closeHandle(other);
            closeHandle(go);
        }
    }
}

// One release of n counts, or a set of a manual event, wakes n (all) sleepers at once, not
// one that leaves the rest asleep with the object signalled.
TEST(WaitablePosix, OneSignalWakesEverySleeperItSatisfies) {
    struct Case {
        const char* name;
        std::function<Handle()> create;
        std::function<void(Handle)> signal;
    };
    constexpr int kSleepers = 3;
    const Case cases[] = {
        {"semaphore released by three", [] { return createSemaphore(0, 10); },
         [](Handle h) { releaseSemaphore(h, kSleepers); }},
        {"manual event", [] { return createEvent(true, false); }, [](Handle h) { setEvent(h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle object = c.create();
        std::atomic<int> woken{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < kSleepers; ++i)
            sleepers.emplace_back([&] { woken += waitOne(object, 5000) == kWaitObject0; });
        ASSERT_TRUE(awaitSleepers(object, kSleepers));
        const auto start = std::chrono::steady_clock::now();
        c.signal(object);
        for (auto& t : sleepers) t.join();
        EXPECT_EQ(woken.load(), kSleepers);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
            << "a sleeper was left to time out";
        closeHandle(object);
    }
}

#endif
