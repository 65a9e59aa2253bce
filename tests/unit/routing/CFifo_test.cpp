#include "routing/CFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using OrvStack::CFifo;
using OrvStack::CFifoEx;

bool Signalled(platform::Handle event) {
    return platform::waitOne(event, 0) == platform::kWaitObject0;
}

TEST(CFifo, PushRefusesAtCapacityAndEventFollowsContents) {
    CFifo<int> fifo(3);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
    EXPECT_EQ(fifo.push(1), 1u);
    EXPECT_TRUE(Signalled(fifo.GetEvent()));
    fifo.push(2);
    fifo.push(3);
    try {
        fifo.push(4);
        FAIL() << "no overflow";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CFifo::push() Queue size overflow!");
    }
    EXPECT_EQ(fifo.size(), 3u);
    EXPECT_EQ(fifo.pop(), 1);
    EXPECT_EQ(fifo.pop(), 2);
    EXPECT_TRUE(Signalled(fifo.GetEvent()));
    EXPECT_EQ(fifo.pop(), 3);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
    fifo.push(5);
    fifo.Clear();
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

TEST(CFifo, PopBlocksUntilAnItemArrives) {
    CFifo<int> fifo;
    std::atomic<int> got{0};
    std::thread consumer([&] { got = fifo.pop(); });
    fifo.push(42);
    consumer.join();
    EXPECT_EQ(got.load(), 42);
}

TEST(CFifo, RemoveIfKeepsSurvivorsInOrder) {
    CFifo<int> fifo;
    for (int i = 1; i <= 6; ++i) fifo.push(i);
    fifo.RemoveIf([](const int& v, const int& divisor) { return v % divisor == 0; }, 2);
    ASSERT_EQ(fifo.size(), 3u);
    EXPECT_EQ(fifo.pop(), 2);
    EXPECT_EQ(fifo.pop(), 4);
    EXPECT_EQ(fifo.pop(), 6);

    fifo.push(1);
    fifo.RemoveIf([](const int&, const int&) { return false; }, 0);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

TEST(CFifoEx, RemoveIfOverManyItemsKeepsTheOrderAndReleasesTheRest) {
    // More than one block of the container, kept and removed items interleaved.
    CFifoEx<std::shared_ptr<int>> fifo;
    std::vector<std::shared_ptr<int>> items;
    for (int i = 0; i < 300; ++i) {
        items.push_back(std::make_shared<int>(i));
        fifo.push(items.back(), false);
    }
    fifo.RemoveIf([](const std::shared_ptr<int>& v, const int& divisor) { return *v % divisor == 0; }, 3);
    ASSERT_EQ(fifo.size(), 100u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(items[i].use_count(), i % 3 == 0 ? 2 : 1) << i;
    for (int i = 0; i < 300; i += 3) {
        std::shared_ptr<int> item;
        ASSERT_TRUE(fifo.TryPop(item));
        EXPECT_EQ(*item, i);
    }
    fifo.push(items[0], false);
    fifo.Clear();
    EXPECT_EQ(items[0].use_count(), 1);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

TEST(CFifoEx, OverflowCountsBeyondCapacityAndClearsBelowLowWater) {
    CFifoEx<int> fifo;
    EXPECT_EQ(fifo.GetCapacity(), 128u);
    EXPECT_EQ(fifo.GetLowWaterMark(), 100u);
    for (int i = 0; i < 128; ++i) fifo.push(i, false);
    EXPECT_EQ(fifo.IsOverflowed(), 0u);
    EXPECT_EQ(fifo.push(128, false), 129u);  // still accepted
    EXPECT_EQ(fifo.IsOverflowed(), 1u);
    try {
        fifo.push(129, true);
        FAIL() << "no overflow";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CFifoEx::push() Queue size overflow!");
    }
    EXPECT_EQ(fifo.IsOverflowed(), 2u);
    EXPECT_EQ(fifo.size(), 129u);

    int item = -1;
    while (fifo.size() > 100) {
        ASSERT_TRUE(fifo.TryPop(item));
        EXPECT_NE(fifo.IsOverflowed(), 0u);
    }
    ASSERT_TRUE(fifo.TryPop(item));  // 99 left
    EXPECT_EQ(item, 29);
    EXPECT_EQ(fifo.IsOverflowed(), 0u);

    // The plain push of the base still refuses at capacity.
    CFifoEx<int> small(2);
    small.push(1);
    small.push(2);
    EXPECT_THROW(small.push(3), std::runtime_error);
}

TEST(CFifoEx, TryPopOnEmptyAnswersFalse) {
    CFifoEx<int> fifo;
    int item = 7;
    EXPECT_FALSE(fifo.TryPop(item));
    EXPECT_EQ(item, 7);
    fifo.push(1, false);
    EXPECT_TRUE(fifo.TryPop(item));
    EXPECT_EQ(item, 1);
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

// A push signals after leaving the lock, so the consumer may already have taken its item:
// a look that finds the FIFO empty clears that late signal instead of leaving the
// consumer's wait to spin on it.
TEST(CFifoEx, TryPopOnEmptyClearsALateSignal) {
    CFifoEx<int> fifo;
    platform::setEvent(fifo.GetEvent());
    int item = 0;
    EXPECT_FALSE(fifo.TryPop(item));
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

// Items pushed from other threads while a consumer waits on the event and pops: every one
// arrives, and the event is clear once the FIFO is drained.
TEST(CFifoEx, ConsumerWaitingOnTheEventGetsEveryItem) {
    CFifoEx<int> fifo(1000);
    constexpr int kPerProducer = 5000;
    std::thread producers[2];
    for (auto& p : producers)
        p = std::thread([&] {
            for (int i = 0; i < kPerProducer; ++i) fifo.push(i, false);
        });
    int received = 0;
    while (received < 2 * kPerProducer) {
        ASSERT_EQ(platform::waitOne(fifo.GetEvent(), 5000), platform::kWaitObject0) << "after " << received;
        int item = 0;
        while (fifo.TryPop(item)) ++received;
    }
    for (auto& p : producers) p.join();
    int item = 0;
    EXPECT_FALSE(fifo.TryPop(item));
    EXPECT_FALSE(Signalled(fifo.GetEvent()));
}

// A producer that defers its wake (a run of items read at once) leaves the consumer asleep
// until a full run waits, until FlushBatchedWake, or until anyone else pushes; and it
// never waits for room with the wake still batched, as the consumer would never make room.
TEST(CFifoEx, ADeferredWakeIsGivenByAFullRunByFlushBatchedWakeByAnotherPushOrBeforeWaitingForRoom) {
    constexpr uint32_t kForever = 0xFFFFFFFFu;
    const size_t run = CFifoEx<int>::kWakeBatch;
    struct Case {
        const char* name;
        size_t deferred;
        std::function<void(CFifoEx<int>&)> then;
        bool signalled;
    };
    const Case cases[] = {
        {"a short run", run - 1, [](CFifoEx<int>&) {}, false},
        {"a full run", run, [](CFifoEx<int>&) {}, true},
        {"FlushBatchedWake", 2, [](CFifoEx<int>& f) { f.FlushBatchedWake(); }, true},
        {"another push", 2, [](CFifoEx<int>& f) { f.push(0, false); }, true},
        {"drained by a consumer awake anyway, then FlushBatchedWake", 2,
         [](CFifoEx<int>& f) {
             int item = 0;
             while (f.TryPop(item)) {}
             f.FlushBatchedWake();
         },
         false},
    };
    for (const Case& c : cases) {
        CFifoEx<int> fifo;
        for (size_t i = 0; i < c.deferred; ++i) fifo.push(1, false, kForever, true);
        c.then(fifo);
        EXPECT_EQ(Signalled(fifo.GetEvent()), c.signalled) << c.name;
    }

    CFifoEx<int> small(4);
    for (int i = 0; i < 5; ++i) small.push(i, false, kForever, true);  // one beyond capacity
    EXPECT_FALSE(Signalled(small.GetEvent()));
    EXPECT_EQ(small.push(5, false, 0, true), 0u);  // no room: refused, and the consumer woken
    EXPECT_TRUE(Signalled(small.GetEvent()));
}

}  // namespace
