// Send turns: senders go in the order they took their tickets, a turn given up is skipped,
// and a send from inside a held turn goes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/SendTurns.h"
#include "support/Eventually.h"

using runtime::SendTurns;

TEST(SendTurns, SendersGoInTicketOrderWhoeverWaitsFirst) {
    SendTurns turns;
    constexpr int kSenders = 6;
    std::vector<std::unique_ptr<SendTurns::Turn>> tickets;
    for (int i = 0; i < kSenders; ++i) tickets.push_back(std::make_unique<SendTurns::Turn>(turns));
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> waiting{0};
    std::vector<std::thread> senders;
    // The last ticket waits first; each must still wait for all before it.
    for (int i = kSenders - 1; i >= 0; --i) {
        senders.emplace_back([&, i] {
            ++waiting;
            ASSERT_TRUE(tickets[i]->Wait(0xFFFFFFFFu));
            {
                std::lock_guard<std::mutex> g(lock);
                order.push_back(i);
            }
            tickets[i].reset();  // the turn ends: the next may go
        });
        ASSERT_TRUE(testsupport::Eventually(2000, [&] { return waiting.load() == kSenders - i; }));
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SendTurns, ATurnGivenUpIsSkippedAndANestedSendGoesAtOnce) {
    SendTurns turns;
    auto first = std::make_unique<SendTurns::Turn>(turns);
    SendTurns::Turn second(turns);
    auto third = std::make_unique<SendTurns::Turn>(turns);
    EXPECT_FALSE(second.Wait(20));  // the first holds on: the second gives up
    ASSERT_TRUE(first->Wait(0));
    {
        SendTurns::Turn nested(turns);  // a send from inside the first's turn
        EXPECT_TRUE(nested.Wait(0));
    }
    first.reset();
    EXPECT_TRUE(third->Wait(1000)) << "the given-up turn held the next one back";
    // A turn never waited for (its send ended early) is given up on its end, too.
    third.reset();
    { SendTurns::Turn unused(turns); }
    SendTurns::Turn last(turns);
    EXPECT_TRUE(last.Wait(1000));
}
