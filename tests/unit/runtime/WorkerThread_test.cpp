/*
 * Runs runtime::WorkerThread through start, stop, join and restart, then checks the platform
 * wrappers for events, semaphores and handles. The thread bodies are lambdas that capture test
 * locals by reference, so a test must see its thread end before those locals go out of scope. What
 * a body observed comes back through atomics, read after Stop, Join or a wait on the thread's
 * handle.
 */
#include "runtime/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"

namespace {

TEST(WorkerThreadTest, StopSignalsTheBodyAndJoins) {
    runtime::WorkerThread worker("worker-test", platform::ThreadPriority::AboveNormal);
    std::atomic<uint32_t> seenId{0};
    ASSERT_TRUE(worker.Start([&] {
        seenId.store(platform::currentThreadId());
        // Holds the thread until Stop sets the event; a Stop that joined without signalling would
        // hang here.
        platform::waitOne(worker.StopEvent(), platform::kInfinite);
    }));
    EXPECT_TRUE(worker.HasThread());
    EXPECT_FALSE(worker.Start([] {}));  // one thread at a time
    EXPECT_FALSE(worker.IsCurrent());
    worker.Stop();
    EXPECT_FALSE(worker.HasThread());
    EXPECT_EQ(worker.Handle(), nullptr);
    // The body stores its id before it waits and Stop has joined, so the value must be there by
    // now.
    EXPECT_NE(seenId.load(), 0u);
    // Restartable: Start resets the stop event.
    std::atomic<bool> stopSeenAtStart{true};
    ASSERT_TRUE(worker.Start([&] { stopSeenAtStart = worker.IsStopRequested(); }));
    worker.Join();
    EXPECT_FALSE(stopSeenAtStart.load());
}

TEST(WorkerThreadTest, HandleSignalsEndAndBodyMayStopItself) {
    runtime::WorkerThread worker("self-stop");
    std::atomic<bool> wasCurrent{false};
    ASSERT_TRUE(worker.Start([&] {
        wasCurrent = worker.IsCurrent();
        worker.Stop();  // on its own thread: only signals
    }));
    // Taken before Join, since the worker gives up its handle once the thread is joined.
    platform::Handle ended = worker.Handle();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(platform::waitOne(ended, 5000), platform::kWaitObject0);
    EXPECT_TRUE(wasCurrent.load());
    EXPECT_TRUE(worker.IsStopRequested());
    worker.Join();
    EXPECT_FALSE(worker.HasThread());
}

TEST(WorkerThreadTest, EscapedExceptionEndsOnlyTheThread) {
    runtime::WorkerThread worker("throwing");
    ASSERT_TRUE(worker.Start([] { throw std::runtime_error("boom"); }));
    // An exception that left the thread function would call std::terminate, so getting past this
    // Join shows that the worker caught it.
    worker.Join();
    EXPECT_FALSE(worker.HasThread());
}

TEST(OwnedHandleTest, EventsAndSemaphoresCloseWithTheirOwner) {
    platform::Event manual(platform::EventReset::Manual, false);
    platform::Event automatic(platform::EventReset::Auto, true);
    EXPECT_FALSE(manual.IsSignalled());
    EXPECT_TRUE(manual.Set());
    EXPECT_TRUE(manual.IsSignalled());
    EXPECT_TRUE(manual.IsSignalled());  // manual reset stays signalled
    EXPECT_TRUE(automatic.IsSignalled());
    EXPECT_FALSE(automatic.IsSignalled());  // the first wait consumed it

    platform::Semaphore semaphore(0, 2);
    EXPECT_TRUE(semaphore.Release(2));
    EXPECT_FALSE(semaphore.Release(1));  // past the maximum
    const platform::Handle both[2] = {manual.handle(), semaphore.handle()};
    // Both objects are signalled and the lowest index wins, giving kWaitObject0 + 0. The zero
    // timeout makes this a poll.
    EXPECT_EQ(platform::waitAny(2, both, 0), platform::kWaitObject0);

    platform::OwnedHandle owned(platform::createEvent(true, true));
    platform::OwnedHandle moved(std::move(owned));
    EXPECT_FALSE(owned);
    ASSERT_TRUE(moved);
    const platform::Handle raw = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_TRUE(platform::closeHandle(raw));  // release gave it up without closing
}

}  // namespace
