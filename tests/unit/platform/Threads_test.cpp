// Threads: created suspended, ids known up front, a handle that stays signalled after the
// thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sched.h>
#endif

#include "platform/Threads.h"
#include "platform/Waitable.h"

using namespace platform;

namespace {

// Shared between a test and the thread it starts. It lives on the test's stack, so a resumed
// thread must have ended before the test returns. exitCode and release are not atomic and are set
// before the thread is resumed.
struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<uint32_t> idInside{0};
    Handle release = nullptr;  // optional: the entry waits for it
    uint32_t exitCode = 0;
};

uint32_t probeEntry(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    // Stored before ran, so whoever sees ran as true also sees the id.
    probe->idInside = currentThreadId();
    probe->ran = true;
    if (probe->release != nullptr) waitOne(probe->release, kInfinite);
    return probe->exitCode;
}

}  // namespace

// Follows one thread from suspended to ended and checks handle, id and exit code at each stage.
TEST(Threads, StartsOnlyWhenResumedAndReportsItsExitCode) {
    Probe probe;
    probe.exitCode = 0xC0FFEE;
    uint32_t id = 0;
    Handle thread = createSuspendedThread(&probeEntry, &probe, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);

    // The handle is not signalled while the thread is suspended, so the full 20 ms pass.
    EXPECT_EQ(waitOne(thread, 20), kWaitTimeout);
    EXPECT_FALSE(probe.ran.load()) << "a suspended thread must not run its entry";
    uint32_t code = 0;
    // There is no exit code before the thread has ended, and the call says so by returning false.
    EXPECT_FALSE(getThreadExitCode(thread, &code));

    // The result is the suspend count before the call, as on Win32: 1 for a thread created
    // suspended, and 0 below once it has already been resumed.
    EXPECT_EQ(resumeThread(thread), 1u);
    ASSERT_EQ(waitOne(thread, 5000), kWaitObject0);
    EXPECT_EQ(resumeThread(thread), 0u);
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(probe.idInside.load(), id) << "currentThreadId inside must be the id given at creation";
    ASSERT_TRUE(getThreadExitCode(thread, &code));
    EXPECT_EQ(code, 0xC0FFEEu);
    EXPECT_TRUE(closeHandle(thread));
}

// The thread has ended before anyone waits: the handle must already be (and stay) signalled.
TEST(Threads, WaitOnAThreadThatAlreadyEnded) {
    Probe probe;
    Handle thread = createSuspendedThread(&probeEntry, &probe, nullptr);
    ASSERT_NE(thread, nullptr);
    resumeThread(thread);
    uint32_t code = 1;
    while (!getThreadExitCode(thread, &code)) sleepMs(1);
    // The loop above saw the end through the exit code and never waited on the handle, so this is
    // the first wait, and with no time allowed it must succeed at once.
    EXPECT_EQ(waitOne(thread, 0), kWaitObject0);
    // The event at index 0 is not set, so waitAny has to pass over it and report index 1, the
    // thread.
    Handle objects[] = {createEvent(false, false), thread};
    EXPECT_EQ(waitAny(2, objects, 0), kWaitObject0 + 1);
    EXPECT_EQ(waitOne(thread, 0), kWaitObject0) << "a thread handle is not consumed by waits";
    closeHandle(objects[0]);
    closeHandle(thread);
}

// The thread is held on release until both waiters have been started. One ending must satisfy both
// waits; if the first wait consumed the signal, seen would stop at 1.
TEST(Threads, ManyWaitersSeeTheEnd) {
    Probe probe;
    probe.release = createEvent(true, false);
    Handle thread = createSuspendedThread(&probeEntry, &probe, nullptr);
    resumeThread(thread);
    std::atomic<int> seen{0};
    std::thread a([&] { seen += waitOne(thread, 5000) == kWaitObject0; });
    std::thread b([&] { seen += waitOne(thread, 5000) == kWaitObject0; });
    setEvent(probe.release);
    a.join();
    b.join();
    EXPECT_EQ(seen.load(), 2);
    closeHandle(thread);
    closeHandle(probe.release);
}

// Closing the handle of a running thread leaves it running; it must still end cleanly.
TEST(Threads, ClosingARunningThreadLetsItFinish) {
    // Lives on the test's stack, so the test must wait for done before returning: setting done is
    // the last use the thread makes of it.
    struct Work {
        Handle go;
        Handle done;
    } work{createEvent(true, false), createEvent(true, false)};
    Handle thread = createSuspendedThread(
        [](void* argument) -> uint32_t {
            auto* w = static_cast<Work*>(argument);
            waitOne(w->go, kInfinite);
            setEvent(w->done);
            return 0;
        },
        &work, nullptr);
    ASSERT_NE(thread, nullptr);
    resumeThread(thread);
    // The thread cannot have finished here, because go is set only on the next line.
    EXPECT_TRUE(closeHandle(thread));
    setEvent(work.go);
    // With the thread's handle closed, this event is the only way left to learn that the thread
    // got through its work.
    EXPECT_EQ(waitOne(work.done, 5000), kWaitObject0);
    // The thread may still be inside setEvent: closing must not pull the event from under it.
    closeHandle(work.go);
    closeHandle(work.done);
}

// A suspended thread can be dropped without being resumed first, and its entry is never called.
TEST(Threads, ClosingANeverResumedThreadNeverRunsIt) {
    Probe probe;
    Handle thread = createSuspendedThread(&probeEntry, &probe, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(closeHandle(thread));
    EXPECT_FALSE(probe.ran.load());
}

TEST(Threads, IdsAreNonzeroDistinctAndStable) {
    const uint32_t mine = currentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(currentThreadId(), mine);
    std::set<uint32_t> ids{mine};
    for (int i = 0; i < 8; ++i) {
        std::atomic<uint32_t> other{0};
        std::thread t([&] { other = currentThreadId(); });
        // Joined before the next one starts, so the final count also shows that the id of an ended
        // thread was not handed out again during the run.
        t.join();
        EXPECT_NE(other.load(), 0u);
        ids.insert(other.load());
    }
    Probe probe;
    uint32_t created = 0;
    Handle thread = createSuspendedThread(&probeEntry, &probe, &created);
    // The id given at creation is counted before the thread has run at all.
    ids.insert(created);
    // This thread, eight short-lived ones and the suspended one: 1 + 8 + 1 = 10. A repeated id
    // would make the set smaller.
    EXPECT_EQ(ids.size(), 10u);
    resumeThread(thread);
    waitOne(thread, 5000);
    closeHandle(thread);
}

TEST(Threads, PrioritiesAndNamingAreAccepted) {
    Probe probe;
    // Keeps the thread alive while its priority is changed; without it the entry could return
    // before the loop below.
    probe.release = createEvent(true, false);
    Handle thread = createSuspendedThread(&probeEntry, &probe, nullptr);
    EXPECT_TRUE(setThreadPriority(thread, ThreadPriority::AboveNormal));  // while suspended
    resumeThread(thread);
    for (ThreadPriority p : {ThreadPriority::TimeCritical, ThreadPriority::AboveNormal, ThreadPriority::Normal})
        EXPECT_TRUE(setThreadPriority(thread, p));
    setEvent(probe.release);
    EXPECT_EQ(waitOne(thread, 5000), kWaitObject0);
    closeHandle(thread);
    closeHandle(probe.release);

    // From here on, bad handles: a null handle or one of another kind must give a failure result,
    // not a crash.
    EXPECT_FALSE(setThreadPriority(nullptr, ThreadPriority::Normal));
    EXPECT_EQ(resumeThread(nullptr), kWaitFailed);
    uint32_t code;
    EXPECT_FALSE(getThreadExitCode(nullptr, &code));
    Handle event = createEvent(false, false);
    EXPECT_EQ(resumeThread(event), kWaitFailed) << "an event is not a thread";
    closeHandle(event);

    // Naming returns nothing to check, so the test is that these calls come back. Linux allows 15
    // characters in a thread name, which the first one exceeds; the second passes an id other than
    // the caller's.
    nameThreadForDebugger(currentThreadId(), "a name much longer than fifteen characters");
    nameThreadForDebugger(currentThreadId() + 12345, "someone else");
    nameThreadForDebugger(currentThreadId(), "");
}

TEST(Threads, UsableProcessorsFollowTheAffinity) {
    const uint32_t all = platform::usableProcessorCount();
    EXPECT_GE(all, 1u);
#ifndef _WIN32
    // Linux reports the calling thread's mask: a thread held to one processor sees one.
    uint32_t pinned = 0;
    // Pinning happens on a thread of its own, so the narrowed mask ends with it and the test
    // runner keeps its processors.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            // Takes the first processor that the current mask allows. Processor 0 may be excluded,
            // and pinning to an excluded one could fail.
            if (!CPU_ISSET(cpu, &set)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = platform::usableProcessorCount();
            break;
        }
    }).join();
    // pinned stays 0 if the mask could not be read or set, so that fails here as well.
    EXPECT_EQ(pinned, 1u);
#endif
}
