#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fi/PendingRequests.h"
#include "platform/Waitable.h"

using namespace OrvStack;

namespace {

constexpr int64_t kKey = 0x141C0005;
constexpr int64_t kOtherKey = 0x141C0009;

bool IsSet(const WaitRecord& record) {
    return platform::waitOne(record.event.handle(), 0) == platform::kWaitObject0;
}

TopStreamPtr Packet() {
    auto packet = std::make_shared<TopStream>(64);
    packet->SetPos(22);
    return packet;
}

// The buffers of one caller waiting for a response.
struct Caller {
    OrvProtocol::OrvHeader orv;
    OrvProtocol::FiHeader fi;
};

}  // namespace

// One request from taking its record to giving it back, for each way its wait ends; the
// record goes back to the pool and the next request gets it reset.
TEST(PendingRequests, EachEndingGivesTheRecordBackForTheNextRequest) {
    enum class Ending { Answered, TimedOut, Aborted };
    struct Case {
        const char* name;
        Ending ending;
        bool set;     // the waiter's event once the wait ended
        bool stored;  // a response in the record
    };
    const Case cases[] = {
        {"answered", Ending::Answered, true, true},
        {"timed out", Ending::TimedOut, false, false},
        {"aborted", Ending::Aborted, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingRequests table;
        Caller caller;
        WaitRecord* record = table.Take(kKey, &caller.orv, &caller.fi, 77);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->start_tick, 77u);
        EXPECT_FALSE(IsSet(*record));
        EXPECT_EQ(table.WaitingCount(), 1u);

        OrvProtocol::OrvHeader header;
        header.from = 5;
        OrvProtocol::FiHeader fi;
        fi.messageId = 7;
        const TopStreamPtr packet = Packet();
        if (c.ending == Ending::Answered) {
            CompletedRequest wake;
            ASSERT_TRUE(table.Store(kKey, fi, header, packet, wake));
            EXPECT_EQ(wake.request, record);
            EXPECT_FALSE(IsSet(*record)) << "woken only through the handle";
            PendingRequests::Wake(wake);
        } else if (c.ending == Ending::Aborted) {
            table.ForEachWaiting([](WaitRecord& waiting) {
                waiting.aborted = true;
                waiting.event.Set();
            });
        }
        EXPECT_EQ(IsSet(*record), c.set);
        EXPECT_EQ(table.Remove(kKey), record);
        EXPECT_EQ(table.Remove(kKey), nullptr);
        EXPECT_EQ(record->state, c.stored ? 1u : 0u);
        EXPECT_EQ(record->response == packet, c.stored);
        if (c.stored) {
            EXPECT_EQ(caller.orv.from, 5);
            EXPECT_EQ(caller.fi.messageId, 7);
        }
        // A response arriving after its request stopped waiting finds nobody.
        CompletedRequest late;
        EXPECT_FALSE(table.Store(kKey, fi, header, packet, late));
        EXPECT_EQ(late.request, nullptr);

        table.GiveBack(record);
        EXPECT_EQ(table.PooledCount(), 1u);
        EXPECT_EQ(table.WaitingCount(), 0u);
        EXPECT_EQ(record->response, nullptr);

        Caller next;
        WaitRecord* again = table.Take(kOtherKey, &next.orv, &next.fi, 78);
        EXPECT_EQ(again, record);
        EXPECT_FALSE(IsSet(*again));
        EXPECT_EQ(again->state, 0u);
        EXPECT_FALSE(again->aborted);
        EXPECT_EQ(again->fi_header, &next.fi);
        EXPECT_EQ(table.PooledCount(), 0u);
    }
}

TEST(PendingRequests, ASecondRequestWithTheSameKeyFailsAtOnceAndLeavesTheFirstWaiting) {
    PendingRequests table;
    Caller first, second;
    WaitRecord* record = table.Take(kKey, &first.orv, &first.fi, 1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(table.Take(kKey, &second.orv, &second.fi, 2), nullptr);
    EXPECT_EQ(table.WaitingCount(), 1u);
    EXPECT_TRUE(table.Contains(kKey));
    CompletedRequest wake;
    ASSERT_TRUE(table.Store(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake));
    EXPECT_EQ(wake.request, record);
    EXPECT_EQ(record->fi_header, &first.fi);
    PendingRequests::Wake(wake);
    table.GiveBack(table.Remove(kKey));
}

// A response stored just as its request timed out: the waiter gives the record back
// before the completer has woken it. The late wake must land on that record only, never
// on the next request's.
TEST(PendingRequests, ALateWakeAfterATimeOutNeverEndsALaterRequestsWait) {
    PendingRequests table;
    Caller timedOut;
    WaitRecord* first = table.Take(kKey, &timedOut.orv, &timedOut.fi, 1);
    CompletedRequest owed;
    ASSERT_TRUE(table.TryStore(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), owed));
    table.GiveBack(table.Remove(kKey));  // waits briefly for the wake, then gives up
    EXPECT_EQ(table.PooledCount(), 1u);

    Caller later;
    WaitRecord* second = table.Take(kKey, &later.orv, &later.fi, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "a record still owed a wake was handed out";
    PendingRequests::Wake(owed);
    EXPECT_FALSE(IsSet(*second));
    table.GiveBack(table.Remove(kKey));

    // Once woken, the first record is idle like any other.
    Caller third, fourth;
    WaitRecord* a = table.Take(kKey, &third.orv, &third.fi, 3);
    WaitRecord* b = table.Take(kOtherKey, &fourth.orv, &fourth.fi, 4);
    EXPECT_TRUE((a == first && b == second) || (a == second && b == first));
    EXPECT_FALSE(IsSet(*a));
    EXPECT_FALSE(IsSet(*b));
}

// The pool holds as many records as were ever waiting at once, and no more are made.
TEST(PendingRequests, ThePoolGrowsToThePeakOfWaitingRequestsOnly) {
    constexpr int kPeak = 5;
    PendingRequests table;
    std::vector<Caller> callers(kPeak);
    for (int round = 0; round < 3; ++round) {
        std::vector<WaitRecord*> taken;
        for (int i = 0; i < kPeak; ++i) taken.push_back(table.Take(i, &callers[i].orv, &callers[i].fi, 0));
        EXPECT_EQ(table.WaitingCount(), static_cast<size_t>(kPeak));
        EXPECT_EQ(table.PooledCount(), 0u);
        for (int i = 0; i < kPeak; ++i) table.GiveBack(table.Remove(i));
        EXPECT_EQ(table.PooledCount(), static_cast<size_t>(kPeak));
    }
}

TEST(PendingRequests, StoringIntoARecordWithoutBuffersThrowsOnlyWhenBlocking) {
    PendingRequests table;
    Caller caller;
    table.Take(kKey, nullptr, &caller.fi, 0);
    table.Take(kOtherKey, &caller.orv, nullptr, 0);
    CompletedRequest wake;
    EXPECT_THROW(table.Store(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake),
                 std::runtime_error);
    EXPECT_THROW(table.Store(kOtherKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake),
                 std::runtime_error);
    EXPECT_FALSE(table.TryStore(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake));
    EXPECT_EQ(wake.request, nullptr);
}

// The link's receive thread only tries the lock: a holder elsewhere leaves the response
// to the queue thread's Store.
TEST(PendingRequests, TryStoreGivesUpWhileAnotherThreadHoldsTheTable) {
    PendingRequests table;
    Caller caller;
    table.Take(kKey, &caller.orv, &caller.fi, 0);
    bool stored = true;
    CompletedRequest wake;
    table.ForEachWaiting([&](WaitRecord&) {
        std::thread other(
            [&] { stored = table.TryStore(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake); });
        other.join();
    });
    EXPECT_FALSE(stored);
    EXPECT_EQ(wake.request, nullptr);
    EXPECT_TRUE(table.TryStore(kKey, OrvProtocol::FiHeader{}, OrvProtocol::OrvHeader{}, Packet(), wake));
    PendingRequests::Wake(wake);
}
