/*
 * Tests the thread base class: starting, joining, restarting, and what is reported when an
 * exception escapes or a join is forgotten. TestThread runs one of several bodies on the new
 * thread and signals when it has entered. The tests wait on that event or on the thread handle
 * before they look at results, and read the id and exit code before Join, which clears the handle
 * and the id.
 */
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "ChannelLines.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"

namespace {

using platform::OutputChannel;

// A worker whose body the test chooses; it can be held until the test releases it.
class TestThread : public Thread {
public:
    enum class Body { Return, Hold, ThrowStd, ThrowOther, JoinSelf, RenameThenThrow };

    explicit TestThread(Body body) : m_body(body) {
        // Both events stay set once signaled, so a Release that comes before the body waits is not
        // lost.
        m_release = platform::createEvent(true, false);
        m_entered = platform::createEvent(true, false);
    }
    ~TestThread() override {
        // The order matters: a held body must be let go before Join can return, and the events may
        // be closed only once the thread no longer uses them. Joining here, not in the base class,
        // keeps ThreadMethod and these members alive until the thread has ended.
        platform::setEvent(m_release);
        Join();
        platform::closeHandle(m_release);
        platform::closeHandle(m_entered);
    }

    void SetName(const std::string& name) { m_name = name; }
    void Release() { platform::setEvent(m_release); }
    bool WaitEntered() { return platform::waitOne(m_entered, 5000) == platform::kWaitObject0; }
    uint32_t ExitCode() {
        // A value that no test expects, so a call that leaves it unwritten makes the comparison
        // fail.
        uint32_t code = 0xDEAD;
        platform::getThreadExitCode(GetHandle(), &code);
        return code;
    }

    std::atomic<uint32_t> seenId{0};
    std::atomic<bool> handleAfterSelfJoin{false};

protected:
    uint32_t ThreadMethod() override {
        // Copied from inside the thread, to show that the id is already in place when the body
        // starts.
        seenId = m_thread_id;
        platform::setEvent(m_entered);
        switch (m_body) {
            case Body::Return:
                return 7;
            case Body::Hold:
                platform::waitOne(m_release, platform::kInfinite);
                return 0;
            case Body::ThrowStd:
                throw std::runtime_error("boom");
            case Body::ThrowOther:
                throw 42;
            case Body::JoinSelf:
                // A thread cannot wait for its own end, so this Join has to return at once and
                // leave the handle for a later Join from outside.
                Join();
                handleAfterSelfJoin = GetHandle() != nullptr;
                return 0;
            case Body::RenameThenThrow:
                // Changes the name after the start; the report must still use the one that was set
                // when Start was called.
                m_name = "LaterName";
                throw std::runtime_error("late");
        }
        return 0;
    }

private:
    Body m_body;
    platform::Handle m_release;
    platform::Handle m_entered;
};

// The reports print the id in hex followed by a literal "08x", so id 0x1a2b appears as
// Worker(1a2b08x). The expected formats carry that "08x" themselves and need only the hex digits
// from here.
std::string hexId(uint32_t id) {
    return runtime::FormatNarrow("%x", id);
}

}  // namespace

TEST(Thread, StartTwiceAndRestartAfterJoin) {
    TestThread t(TestThread::Body::Hold);
    EXPECT_EQ(t.Start(), 1u);
    // Without this wait, seenId could still be 0 when it is compared.
    ASSERT_TRUE(t.WaitEntered());
    const uint32_t firstId = t.GetThreadId();
    EXPECT_NE(firstId, 0u);
    EXPECT_EQ(t.seenId.load(), firstId);
    EXPECT_EQ(t.Start(), Thread::kAlreadyExists);
    EXPECT_EQ(t.GetThreadId(), firstId);  // the first thread is untouched

    t.Release();
    // Ended but not joined: still counts as existing.
    ASSERT_EQ(platform::waitOne(t.GetHandle(), 5000), platform::kWaitObject0);
    EXPECT_EQ(t.Start(), Thread::kAlreadyExists);
    t.Join();
    EXPECT_EQ(t.GetHandle(), nullptr);
    EXPECT_EQ(t.GetThreadId(), 0u);
    t.Join();  // joining an idle object is harmless
}

TEST(Thread, RestartedThreadGetsNewId) {
    TestThread t(TestThread::Body::Return);
    ASSERT_EQ(t.Start(), 1u);
    ASSERT_EQ(platform::waitOne(t.GetHandle(), 5000), platform::kWaitObject0);
    EXPECT_EQ(t.ExitCode(), 0u);  // ThreadMethod's result is not the exit code
    const uint32_t firstId = t.GetThreadId();
    t.Join();
    ASSERT_EQ(t.Start(), 1u);
    EXPECT_NE(t.GetThreadId(), 0u);
#ifndef _WIN32
    // Windows may hand a freed id to the next thread; our own ids are never reused.
    EXPECT_NE(t.GetThreadId(), firstId);
#else
    (void)firstId;
#endif
    t.Join();
}

TEST(Thread, JoinFromInsideReturnsAndKeepsHandle) {
    TestThread t(TestThread::Body::JoinSelf);
    ASSERT_EQ(t.Start(), 1u);
    ASSERT_EQ(platform::waitOne(t.GetHandle(), 5000), platform::kWaitObject0);
    EXPECT_TRUE(t.handleAfterSelfJoin.load());
    EXPECT_NE(t.GetHandle(), nullptr);
    // A Join from outside does the clean-up that the inner one left undone.
    t.Join();
    EXPECT_EQ(t.GetHandle(), nullptr);
}

TEST(Thread, EscapingExceptionsAreReported) {
    struct Case {
        TestThread::Body body;
        const char* name;  // set before Start; empty: none
        const char* format;
    };
    const Case cases[] = {
        {TestThread::Body::ThrowStd, "Worker", "Worker(%s08x), Unhandled Exception, boom!\r\n"},
        {TestThread::Body::ThrowStd, "", "Thread::ThreadProxy(%s08x), Unhandled Exception, boom!\r\n"},
        {TestThread::Body::ThrowOther, "Worker", "Worker(%s08x), Unhandled Exception!\r\n"},
        {TestThread::Body::ThrowOther, "", "Thread::ThreadProxy(%s08x), Unhandled Exception!\r\n"},
        // A name given only inside the thread is not the one reported.
        {TestThread::Body::RenameThenThrow, "", "Thread::ThreadProxy(%s08x), Unhandled Exception, late!\r\n"},
        {TestThread::Body::RenameThenThrow, "Early", "Early(%s08x), Unhandled Exception, late!\r\n"},
    };
    for (const auto& c : cases) {
        testsupport::OutputCapture capture;
        TestThread t(c.body);
        t.SetName(c.name);
        ASSERT_EQ(t.Start(), 1u);
        ASSERT_EQ(platform::waitOne(t.GetHandle(), 5000), platform::kWaitObject0);
        // An escaped exception gives exit code 1, while a normal return gives 0. The process goes
        // on in both cases.
        EXPECT_EQ(t.ExitCode(), 1u);
        auto lines = ChannelLines(capture, OutputChannel::ConsoleWide);
        ASSERT_EQ(lines.size(), 1u) << c.format;
        // Has to come before Join, which sets the id to 0.
        EXPECT_EQ(lines[0], runtime::FormatNarrow(c.format, hexId(t.GetThreadId())));
        t.Join();
    }
}

TEST(Thread, DestroyWithoutJoinWarnsOnce) {
    // A derived class that forgets to join in its destructor.
    struct Unjoined : Thread {
        uint32_t ThreadMethod() override { return 0; }
    };
    testsupport::OutputCapture capture;
    auto* t = new Unjoined;
    ASSERT_EQ(t->Start(), 1u);
    // The thread has to be over before the delete below, as no join protects the object from a
    // body that is still running.
    ASSERT_EQ(platform::waitOne(t->GetHandle(), 5000), platform::kWaitObject0);
    // Read now, because the object is gone when the text is compared.
    const uint32_t id = t->GetThreadId();
    delete t;
    const std::string want =
        runtime::FormatNarrow("Thread was not joined before destructor called (TID: %d(0x%08x).\r\n", id, id);
    auto lines = ChannelLines(capture, OutputChannel::ConsoleWide);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], want);

    // A joined object says nothing.
    auto* joined = new Unjoined;
    ASSERT_EQ(joined->Start(), 1u);
    joined->Join();
    delete joined;
    // The count is still 1, so the joined object added no line of its own.
    EXPECT_EQ(ChannelLines(capture, OutputChannel::ConsoleWide).size(), 1u);
}

// Only checks that the calls come back, also for thread id 0 with a null name.
TEST(Thread, SetThreadNameReturns) {
    SetThreadName(platform::currentThreadId(), "Main");
    SetThreadName(0, nullptr);
}
