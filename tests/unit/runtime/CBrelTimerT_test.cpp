/*
 * Tests the time-out entries, the timer that keeps them in a table, and the thread base class that
 * waits on handles. Entries go in through AddTimeOut, GetNextTimeOut picks the one with the least
 * time left, and OnTimeOut fires what is due and releases the expiry semaphore. Several tests
 * drive that path by hand with chosen tick values and no thread; the others start the thread and
 * watch only the semaphore. The last part replaces the timer with a Worker whose start-up and
 * handle dispatch the test controls.
 */
#include "runtime/CBrelTimerT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelLines.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"

namespace {

using platform::OutputChannel;
using Timer = CBrelTimerT<CBrelTimeOutEvent>;

// The start and stop names form the front of the expected debugger texts, so they must match
// character for character, including the space in "> >".
const std::string kStartName = "CBrelThreadObject<class CBrelTimerT<class CBrelTimeOutEvent> >::StartWithTimeOut";
const std::string kStopName = "CBrelThreadObject<class CBrelTimerT<class CBrelTimeOutEvent> >::Stop";

// Counts semaphore releases until the window ends.
int countReleases(platform::Handle semaphore, uint32_t windowMs) {
    const uint32_t start = platform::tickCount();
    int count = 0;
    for (;;) {
        // The unsigned difference stays right when the counter wraps inside the window: from
        // 0xFFFFFFF5 to 0x05 it gives 16.
        const uint32_t elapsed = platform::tickCount() - start;
        if (elapsed >= windowMs) return count;
        // Waiting only for what is left of the window keeps the whole count within windowMs,
        // however many releases arrive. A wait that times out adds nothing and goes back to the
        // elapsed check.
        if (platform::waitOne(semaphore, windowMs - elapsed) == platform::kWaitObject0) ++count;
    }
}

// A running timer that is stopped at the end of the test.
struct RunningTimer {
    Timer timer;
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start is
    // recorded and the test goes on.
    RunningTimer() { EXPECT_TRUE(timer.StartThread(false, nullptr)); }
    ~RunningTimer() { timer.Stop(false, nullptr); }
};

}  // namespace

TEST(CBrelTimeOut, RemainingTicksIncludingWrap) {
    struct Case {
        uint32_t interval, keep, start, last, now, want;
    };
    // While an entry is live the result is the interval less the ticks since last, floored at 0.
    // In the row that wraps and still runs, 0xFF ticks up to 0xFFFFFFFF plus 0x50 after it make
    // 0x14F, and 0x200 less that leaves 0xB1. In the last row only 0xF ticks have passed, so 0xF1
    // remain although the deadline itself lies past the wrap.
    const Case cases[] = {
        {100, 1, 1000, 1000, 1000, 100},
        {100, 1, 1000, 1000, 1060, 40},
        {100, 1, 1000, 1000, 1100, 0},
        {100, 1, 1000, 1000, 5000, 0},
        {0xFFFFFFFF, 1, 0, 0, 0, 0xFFFFFFFF},  // never
        {0xFFFFFFFF, 0, 0, 10, 10, 0xFFFFFFFF},
        {100, 0, 1000, 1100, 1100, 0xFFFFFFFF},                // a one-shot that has fired
        {100, 1, 1000, 1100, 1150, 50},                        // a kept one counts from its firing
        {0x200, 1, 0xFFFFFF00, 0xFFFFFF00, 0x50, 0xB1},        // wrapped, still running
        {0x10, 1, 0xFFFFFF00, 0xFFFFFF00, 0x05, 0},            // wrapped, expired
        {0x100, 1, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFFF, 0xF1},  // deadline past 2^32, no wrap yet
    };
    for (const auto& c : cases)
        EXPECT_EQ(CBrelTimeOutBase::Remaining(c.interval, c.keep, c.start, c.last, c.now), c.want)
            << std::hex << c.interval << " " << c.last << " " << c.now;

    // Started at 1000 with an interval of 50, the entry is expired from tick 1050 on, with the
    // deadline itself included.
    CBrelTimeOutEvent entry(nullptr, 0, 50, 1000, 7);
    EXPECT_FALSE(entry.IsExpired(1049));
    EXPECT_TRUE(entry.IsExpired(1050));
    entry.Fire(1050, false);
    EXPECT_EQ(entry.GetFireCount(), 1u);
    EXPECT_EQ(entry.GetRemaining(2000), 0xFFFFFFFFu);  // one-shot, fired
    // Restart makes a fired one-shot live again: at 3010, 10 of its 50 ticks are gone.
    entry.Restart(3000, false);
    EXPECT_EQ(entry.GetRemaining(3010), 40u);
}

TEST(CBrelTimeOut, NotifySetsTheEventOnlyWhenAsked) {
    platform::Handle event = platform::createEvent(true, false);
    CBrelTimeOutEvent entry(event, 1, 50, 0, 1);
    // All three calls run before the single check below, so a notification from any one of them
    // would show there.
    entry.SetInterval(50, true);  // unchanged: no notification
    entry.Restart(10, false);
    entry.Fire(20, false);
    // A wait of 0 only polls the event and returns at once.
    EXPECT_EQ(platform::waitOne(event, 0), platform::kWaitTimeout);
    entry.SetInterval(60, true);
    EXPECT_EQ(platform::waitOne(event, 0), platform::kWaitObject0);
    EXPECT_EQ(entry.GetInterval(), 60u);
    platform::closeHandle(event);
}

TEST(CBrelTimerT, NearestDeadlineWinsAndLowerIdOnTies) {
    Timer timer;  // not running: the table works without the thread
    const int32_t never = timer.AddTimeOut(0xFFFFFFFF, 1, 1, 1);
    CBrelNextTimeOut next;
    // An entry that never expires is no candidate, so the result holds no id and an endless
    // timeout.
    timer.GetNextTimeOut(platform::tickCount(), next);
    EXPECT_EQ(next.id, -1);
    EXPECT_EQ(next.timeout, 0xFFFFFFFFu);

    const int32_t a = timer.AddTimeOut(5000, 1, 1, 1);
    const int32_t b = timer.AddTimeOut(5000, 1, 1, 1);
    const int32_t soon = timer.AddTimeOut(1000, 1, 1, 1);
    ASSERT_LT(a, b);
    // The result is reset before each query, so that nothing from the previous one can decide the
    // next.
    next = {};
    timer.GetNextTimeOut(platform::tickCount(), next);
    EXPECT_EQ(next.id, soon);
    EXPECT_LE(next.timeout, 1000u);
    // Far enough ahead that all three have expired: equal remaining time, lower id.
    next = {};
    // At 10000 ticks ahead the intervals of 5000, 5000 and 1000 have all run out and count as 0
    // left. How long ago each expired plays no part, so a wins over soon.
    timer.GetNextTimeOut(platform::tickCount() + 10000, next);
    EXPECT_EQ(next.id, a);
    EXPECT_EQ(next.timeout, 0u);

    EXPECT_TRUE(timer.SetTimeOut(never, 0xFFFFFFFF, 1));
    // SetTimeOut reports whether the id is in the table: it fails for one that was never handed
    // out and, below, for one that was removed.
    EXPECT_FALSE(timer.SetTimeOut(-5, 10, 1));
    timer.RemoveTimeOut(a);
    EXPECT_FALSE(timer.SetTimeOut(a, 10, 1));
}

TEST(CBrelTimerT, OneReleasePerPassHoweverManyExpire) {
    Timer timer;
    // No thread runs here. OnTimeOut is called directly, so each release seen comes from that call
    // and the polls need no waiting time.
    const platform::Handle semaphore = timer.GetExpirySemaphore();
    const int32_t kept = timer.AddTimeOut(1000, 1, 1, 0);
    const int32_t oneShot = timer.AddTimeOut(1000, 0, 1, 0);
    // Nothing due yet (a wait that ended early): no release, nothing fired.
    timer.OnTimeOut(kept, platform::tickCount());
    EXPECT_EQ(platform::waitOne(semaphore, 0), platform::kWaitTimeout);

    const uint32_t later = platform::tickCount() + 5000;
    // Both entries are due, as 5000 is past their 1000. The call names only kept, yet oneShot is
    // gone afterwards: one pass handles each due entry, not just the one it was woken for.
    timer.OnTimeOut(kept, later);
    EXPECT_EQ(platform::waitOne(semaphore, 0), platform::kWaitObject0);
    EXPECT_EQ(platform::waitOne(semaphore, 0), platform::kWaitTimeout);
    EXPECT_FALSE(timer.SetTimeOut(oneShot, 1000, 0));  // removed once expired
    // The kept one counts again from its firing.
    CBrelNextTimeOut next;
    // Asking at the very tick of the firing gives exactly 1000, whatever the real clock has done
    // meanwhile.
    timer.GetNextTimeOut(later, next);
    EXPECT_EQ(next.id, kept);
    EXPECT_EQ(next.timeout, 1000u);
}

TEST(CBrelTimerT, IdsAreProcessWideAndWrap) {
    Timer first, second;
    const int32_t x = first.AddTimeOut(100, 1, 1, 0);
    const int32_t y = second.AddTimeOut(100, 1, 1, 0);
    EXPECT_EQ(y, x + 1);
    // Sets the shared counter just below its end. The next id is 0x10000000, the highest given
    // out, and the one after it is 1, so 0 is skipped. The counter is not put back, and timers
    // created later in this process go on from here.
    runtime::detail::g_brel_timeout_id = 0x0FFFFFFF;
    EXPECT_EQ(first.AddTimeOut(100, 1, 1, 0), 0x10000000);
    EXPECT_EQ(second.AddTimeOut(100, 1, 1, 0), 1);
    EXPECT_EQ(first.AddTimeOut(100, 1, 1, 0), 2);
}

TEST(CBrelTimerT, NeverExpiringEntryNeverReleases) {
    RunningTimer t;
    t.timer.AddTimeOut(0xFFFFFFFF, 1, 1, 1);
    EXPECT_EQ(platform::waitOne(t.timer.GetExpirySemaphore(), 100), platform::kWaitTimeout);
}

TEST(CBrelTimerT, KeptEntryReleasesOncePerInterval) {
    RunningTimer t;
    // The entry starts as never expiring and gets its 40 ms only while the thread is already
    // running, so the releases also show that a change reaches a waiting thread.
    const int32_t id = t.timer.AddTimeOut(0xFFFFFFFF, 1, 1, 1);
    ASSERT_TRUE(t.timer.SetTimeOut(id, 40, 1));
    const int releases = countReleases(t.timer.GetExpirySemaphore(), 300);
    // About 300/40 = 7; a continuous release would reach the maximum of 256.
    EXPECT_GE(releases, 2);
    // With 7 whole intervals in 300 ms, the limit leaves room for one more at the edge, while the
    // low minimum allows for a thread that is scheduled late.
    EXPECT_LE(releases, 8);
    // Switched off again, it stays quiet.
    ASSERT_TRUE(t.timer.SetTimeOut(id, 0xFFFFFFFF, 1));
    // The semaphore keeps releases that came after the count ended. They are drained first, or the
    // next wait would take an old one for a new firing.
    while (platform::waitOne(t.timer.GetExpirySemaphore(), 0) == platform::kWaitObject0) {}
    EXPECT_EQ(platform::waitOne(t.timer.GetExpirySemaphore(), 100), platform::kWaitTimeout);
}

TEST(CBrelTimerT, OneShotReleasesOnceAndIsRemoved) {
    RunningTimer t;
    const int32_t id = t.timer.AddTimeOut(20, 0, 1, 1);
    EXPECT_EQ(platform::waitOne(t.timer.GetExpirySemaphore(), 3000), platform::kWaitObject0);
    // 100 ms would hold five more intervals of 20, so an entry that was wrongly kept would show up
    // here.
    EXPECT_EQ(platform::waitOne(t.timer.GetExpirySemaphore(), 100), platform::kWaitTimeout);
    EXPECT_FALSE(t.timer.SetTimeOut(id, 20, 1));
}

TEST(CBrelTimerT, EntriesAddedBeforeStartAreServed) {
    Timer timer;
    // Nothing touches the table after the start, so the thread has to look at it by itself before
    // its first wait.
    timer.AddTimeOut(20, 0, 1, 1);
    ASSERT_TRUE(timer.StartThread(false, nullptr));
    EXPECT_EQ(platform::waitOne(timer.GetExpirySemaphore(), 3000), platform::kWaitObject0);
    EXPECT_TRUE(timer.Stop(false, nullptr));
}

TEST(CBrelTimerT, KeptEntryAcrossTickWrapFiresOnTime) {
    // Put the tick counter 10 ms before the wrap.
    const uint32_t real = platform::tickCount();
    // The counter now reads 0xFFFFFFF5, so a 40 ms entry added at that tick is due at 0x1D, a
    // smaller number than its start.
    platform::setTickOffsetForTesting(0xFFFFFFF5u - real);
    {
        // The inner block stops the thread before the offset is taken back; a thread still running
        // would see the clock jump.
        RunningTimer t;
        t.timer.AddTimeOut(40, 1, 1, 1);
        const int releases = countReleases(t.timer.GetExpirySemaphore(), 300);
        EXPECT_GE(releases, 2);
        EXPECT_LE(releases, 8);
    }
    platform::setTickOffsetForTesting(0);
}

TEST(CBrelTimerT, StartAndStopTexts) {
    testsupport::OutputCapture capture;
    Timer timer;
    ASSERT_TRUE(timer.StartThread(true, L"first"));
    // Stop clears the id, so both values are kept now for the texts expected below.
    const uint32_t id = timer.GetThreadId();
    const platform::Handle handle = timer.GetThreadHandle();
    // A second start is refused and leaves the running thread alone.
    EXPECT_FALSE(timer.StartWithTimeOut(1000, false, L"again"));
    EXPECT_TRUE(timer.Stop(true, nullptr));
    EXPECT_TRUE(timer.Stop(false, L"twice"));
    EXPECT_EQ(timer.GetThreadId(), 0u);
    EXPECT_TRUE(timer.WaitForEnd(0));

    // The flag turns on the ordinary start and stop texts, but the refused start and the second
    // stop are reported even with the flag false. A null info is printed as NULL.
    const std::vector<std::string> want = {
        kStartName + "(szInfo=first)\r\n",
        runtime::FormatNarrow("%s(szInfo=first), hThread: 0x%08x, dwThreadId: 0x%08x\r\n", kStartName, handle, id),
        kStartName + ", Thread already running, leave.\r\n",
        kStopName + "(szInfo=NULL)\r\n",
        runtime::FormatNarrow("%s(szInfo=NULL), Wait: hThread: 0x%08x, dwThreadId: 0x%08x\r\n", kStopName, handle, id),
        kStopName + "(szInfo=NULL) -> Exit : TRUE\r\n",
        kStopName + "(szInfo=twice), Already stopped\r\n",
    };
    EXPECT_EQ(ChannelLines(capture, OutputChannel::Debugger), want);

    // Stopped, it starts again and serves its table.
    EXPECT_TRUE(timer.StartThread(false, nullptr));
    timer.AddTimeOut(20, 0, 1, 1);
    EXPECT_EQ(platform::waitOne(timer.GetExpirySemaphore(), 3000), platform::kWaitObject0);
    EXPECT_TRUE(timer.Stop(false, nullptr));
}

namespace {
// Declared ahead so that the name below can be specialized before the base class template is used
// with Worker.
class Worker;
}  // namespace

// Must come before anything instantiates the primary template for Worker. The returned text ends
// up in the reports that FailedOrSlowStartUp compares.
template <>
struct CBrelClassName<Worker> {
    static std::string Get() { return "class Worker"; }
};

namespace {

// A worker whose start-up the test controls, recording what reaches it.
class Worker : public CBrelThreadObjectEx<Worker> {
public:
    // A result of 0 makes the start fail.
    uint32_t initResult = 1;
    platform::Handle initGate = nullptr;  // ThreadInit waits for it when set
    // Written on the worker thread and read by the test, hence atomic.
    std::atomic<int> exits{0};
    std::atomic<bool> stopRequested{false};

    ~Worker() override {
        // The thread must end here, while the overrides and members it uses still exist; only then
        // may the event it sets be closed.
        Stop(false, nullptr);
        platform::closeHandle(m_seen);
    }

    uint32_t ThreadInit(platform::Handle) override {
        if (initGate) platform::waitOne(initGate, platform::kInfinite);
        return initResult;
    }
    uint32_t ThreadExit() override {
        ++exits;
        return 0;
    }
    void OnStopRequested() override { stopRequested = true; }
    void OnHandleSignaled(int32_t id, bool& keepRunning) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The id is stored before the event is set, so a test that returns from WaitSeen finds it
        // in the list.
        m_signaled.push_back(id);
        // 99 is the id under which the test registers its quit event.
        if (id == 99) keepRunning = false;
        platform::setEvent(m_seen);
    }
    std::vector<int32_t> Signaled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signaled;
    }
    bool WaitSeen() { return platform::waitOne(m_seen, 3000) == platform::kWaitObject0; }

    // Resets itself after one successful wait. Two signals without a wait between them would count
    // as one, which is why the test waits after each event.
    platform::Handle m_seen = platform::createEvent(false, false);

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_signaled;
};

}  // namespace

TEST(CBrelThreadObjectEx, AddHandleKeepsFirstAndDispatchesById) {
    Worker worker;
    platform::Handle first = platform::createEvent(false, false);
    platform::Handle second = platform::createEvent(false, false);
    platform::Handle late = platform::createEvent(false, false);
    platform::Handle quit = platform::createEvent(false, false);
    ASSERT_TRUE(worker.StartThread(false, nullptr));
    // Handles are added while the thread is already running, and ids may be negative.
    EXPECT_TRUE(worker.AddHandle(5, first));
    EXPECT_FALSE(worker.AddHandle(5, second));
    EXPECT_TRUE(worker.AddHandle(-3, late));
    EXPECT_TRUE(worker.AddHandle(99, quit));

    // Set before first, so if the refused handle had replaced it or been added too, the recorded
    // ids would differ.
    platform::setEvent(second);  // not in the wait set
    platform::setEvent(first);
    ASSERT_TRUE(worker.WaitSeen());
    platform::setEvent(late);
    ASSERT_TRUE(worker.WaitSeen());
    EXPECT_EQ(worker.Signaled(), (std::vector<int32_t>{5, -3}));

    // A handler that clears keepRunning ends the worker.
    platform::setEvent(quit);
    EXPECT_TRUE(worker.WaitForEnd(3000));
    EXPECT_EQ(worker.exits.load(), 1);
    // Stop also succeeds on a thread that has ended by itself.
    EXPECT_TRUE(worker.Stop(false, nullptr));
    for (auto h : {first, second, late, quit}) platform::closeHandle(h);
}

TEST(CBrelThreadObjectEx, FailedOrSlowStartUp) {
    {
        testsupport::OutputCapture capture;
        Worker worker;
        worker.initResult = 0;
        EXPECT_FALSE(worker.StartThread(false, nullptr));
        EXPECT_EQ(ChannelLines(capture, OutputChannel::Debugger),
                  (std::vector<std::string>{"CBrelThreadObject<class Worker>::StartWithTimeOut, Unexpected!\r\n"}));
        EXPECT_TRUE(worker.WaitForEnd(3000));
        EXPECT_EQ(worker.exits.load(), 1);  // ThreadExit runs without Run
        // After a failed start, Stop brings the object back to a state from which it can start
        // again.
        EXPECT_TRUE(worker.Stop(false, nullptr));
        worker.initResult = 1;
        EXPECT_TRUE(worker.StartThread(false, nullptr));
        EXPECT_TRUE(worker.Stop(false, nullptr));
        EXPECT_TRUE(worker.stopRequested.load());
    }
    {
        testsupport::OutputCapture capture;
        Worker worker;
        worker.initGate = platform::createEvent(true, false);
        // The worker sits in ThreadInit behind the closed gate, so the 20 ms run out. The start
        // gives up but the thread lives on, as the wait of 0 below shows.
        EXPECT_FALSE(worker.StartWithTimeOut(20, false, nullptr));
        EXPECT_EQ(ChannelLines(capture, OutputChannel::Debugger),
                  (std::vector<std::string>{"CBrelThreadObject<class Worker>::StartWithTimeOut, Timeout!\r\n"}));
        EXPECT_FALSE(worker.WaitForEnd(0));
        // The gate has to open before Stop, because the thread waits for it without limit and
        // could not end otherwise.
        platform::setEvent(worker.initGate);
        EXPECT_TRUE(worker.Stop(false, nullptr));
        platform::closeHandle(worker.initGate);
    }
}
