// The reactor calls a watch's ready function once per arming, on its own thread, when the
// socket has input; a disarmed watch never fires, and Disarm waits for a ready in progress.
#include "runtime/Reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Socket.h"
#include "support/Eventually.h"
#include "support/LoopbackPair.h"

using namespace platform;

namespace {

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> delayMs{0};
    std::atomic<bool> started{false};
    static void Ready(void* self) {
        auto* counter = static_cast<Counter*>(self);
        counter->started.store(true);
        const int delay = counter->delayMs.load();
        if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        counter->calls.fetch_add(1);
    }
};

class Reactor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketStartup(), 0);
        if (!runtime::ReadyWatch::Available()) GTEST_SKIP() << "no reactor on this platform";
    }
    void TearDown() override { socketCleanup(); }
};

}  // namespace

TEST_F(Reactor, AnArmedWatchFiresOnceWhenInputComesAndTakesNothing) {
    const auto pair = testsupport::connectTcpPair();
    ASSERT_TRUE(pair);
    Counter counter;
    runtime::ReadyWatch watch(&Counter::Ready, &counter);
    ASSERT_TRUE(watch.Arm(pair->watched.s));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls.load(), 0) << "fired with nothing to read";
    ASSERT_EQ(sendSocket(pair->peer.s, "abc", 3), 3);
    ASSERT_TRUE(testsupport::Eventually(2000, [&] { return counter.calls.load() == 1; }));
    ASSERT_EQ(sendSocket(pair->peer.s, "de", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls.load(), 1) << "fired again without being armed again";
    char bytes[8] = {};
    ASSERT_TRUE(testsupport::Eventually(2000, [&] {
        uint32_t n = 0;
        return bytesAvailable(pair->watched.s, &n) == 0 && n == 5;
    }));
    EXPECT_EQ(recvSocket(pair->watched.s, bytes, sizeof bytes), 5) << "the watch took bytes";
    EXPECT_FALSE(watch.Disarm()) << "a watch that fired is not armed";
}

TEST_F(Reactor, EndsOfTheStreamFireToo) {
    for (const bool ours : {false, true}) {
        const auto pair = testsupport::connectTcpPair();
        ASSERT_TRUE(pair);
        Counter counter;
        runtime::ReadyWatch watch(&Counter::Ready, &counter);
        ASSERT_TRUE(watch.Arm(pair->watched.s));
        if (ours)
            shutdownSocket(pair->watched.s, ShutdownHow::Both);  // how a link ends its own parked read
        else
            shutdownSocket(pair->peer.s, ShutdownHow::Both);
        EXPECT_TRUE(testsupport::Eventually(2000, [&] { return counter.calls.load() == 1; }))
            << (ours ? "our own shutdown" : "the other end's close");
    }
}

TEST_F(Reactor, ADisarmedWatchNeverFiresAndCanBeArmedAgain) {
    const auto pair = testsupport::connectTcpPair();
    ASSERT_TRUE(pair);
    Counter counter;
    runtime::ReadyWatch watch(&Counter::Ready, &counter);
    ASSERT_TRUE(watch.Arm(pair->watched.s));
    EXPECT_TRUE(watch.Disarm());
    ASSERT_EQ(sendSocket(pair->peer.s, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counter.calls.load(), 0);
    ASSERT_TRUE(watch.Arm(pair->watched.s));  // the byte is still there
    EXPECT_TRUE(testsupport::Eventually(2000, [&] { return counter.calls.load() == 1; }));
}

TEST_F(Reactor, DisarmWaitsForAReadyInProgress) {
    const auto pair = testsupport::connectTcpPair();
    ASSERT_TRUE(pair);
    Counter counter;
    counter.delayMs.store(200);
    runtime::ReadyWatch watch(&Counter::Ready, &counter);
    ASSERT_TRUE(watch.Arm(pair->watched.s));
    ASSERT_EQ(sendSocket(pair->peer.s, "x", 1), 1);
    // Disarm while the slow ready runs.
    ASSERT_TRUE(testsupport::Eventually(2000, [&] { return counter.started.load(); }));
    EXPECT_FALSE(watch.Disarm());
    EXPECT_EQ(counter.calls.load(), 1) << "Disarm returned while ready still ran";
}

TEST_F(Reactor, ManyWatchesFireEachForItsOwnSocket) {
    constexpr int kCount = 40;
    std::unique_ptr<testsupport::TcpPair> pairs[kCount];
    Counter counters[kCount];
    std::unique_ptr<runtime::ReadyWatch> watches[kCount];
    for (int i = 0; i < kCount; ++i) {
        pairs[i] = testsupport::connectTcpPair();
        ASSERT_TRUE(pairs[i]);
        watches[i] = std::make_unique<runtime::ReadyWatch>(&Counter::Ready, &counters[i]);
        ASSERT_TRUE(watches[i]->Arm(pairs[i]->watched.s));
    }
    for (int i = 0; i < kCount; i += 2) ASSERT_EQ(sendSocket(pairs[i]->peer.s, "x", 1), 1);
    ASSERT_TRUE(testsupport::Eventually(2000, [&] {
        for (int i = 0; i < kCount; i += 2)
            if (counters[i].calls.load() != 1) return false;
        return true;
    }));
    for (int i = 1; i < kCount; i += 2) {
        EXPECT_EQ(counters[i].calls.load(), 0) << i;
        EXPECT_TRUE(watches[i]->Disarm()) << i;
    }
}
