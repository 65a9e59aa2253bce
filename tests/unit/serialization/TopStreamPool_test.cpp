/*
 * Checks a pool that lends out TopStreams through shared pointers. The pool keeps its own
 * reference, so a stream is idle once callers have dropped theirs, and no explicit return call
 * exists in these tests. Get() serves streams of the pool's full capacity and keeps a score that
 * decides when to trim, while Get(size) picks from smaller capacities and keeps a bounded number
 * of them. Reused streams come back with used size and position at zero.
 */
#include "serialization/TopStreamPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TopStreamPool, ReusesReleasedStreamReset) {
    TopStreamPool pool;
    TopStreamPtr first = pool.Get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetCapacity(), 65535u);
    first->WriteValue<uint32_t>(0xDEADBEEF);
    // Leaves used size 4 and position 3, both nonzero, so a missing reset of either one would
    // show.
    first->SetPos(3);

    TopStreamPtr second = pool.Get();  // first is held, so a new one
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(pool.Count(), 2u);

    // Kept to compare identity after first lets go; the pool still owns the stream.
    TopStream* const raw = first.get();
    first.reset();
    TopStreamPtr again = pool.Get();
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->GetUsedSize(), 0u);
    EXPECT_EQ(again->GetPos(), 0u);
    EXPECT_EQ(pool.Count(), 2u);
}

TEST(TopStreamPool, ScoreFollowsWhereIdleStreamsAreFound) {
    TopStreamPool pool(4, 10);
    std::vector<TopStreamPtr> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool.Get());
    EXPECT_EQ(pool.Score(), 0);

    // The reset must come first: in a plain assignment Get would run while the old stream was
    // still held and would create a new one.
    held[0].reset();
    held[0] = pool.Get();  // index 0 of 4: +50
    EXPECT_EQ(pool.Score(), 50);
    held[3].reset();
    held[3] = pool.Get();  // index 3 of 4: 50 - 75
    EXPECT_EQ(pool.Score(), 25);

    held.push_back(pool.Get());  // none idle: a new stream resets the score
    EXPECT_EQ(pool.Count(), 5u);
    EXPECT_EQ(pool.Score(), 0);
}

TEST(TopStreamPool, TrimsOnlyAboveIdleLimit) {
    // At the limit: scores pile up but nothing is dropped.
    {
        TopStreamPool pool(4, 10);
        std::vector<TopStreamPtr> held;
        for (int i = 0; i < 10; ++i) held.push_back(pool.Get());
        held.clear();
        // The returned pointer dies at the end of the statement, so each call finds index 0 idle
        // and adds 50: 100 * 50 = 5000.
        for (int i = 0; i < 100; ++i) pool.Get();
        EXPECT_EQ(pool.Count(), 10u);
        EXPECT_EQ(pool.Score(), 5000);
    }
    // Above the limit: the 21st early find passes 1000 and drops the newest stream, which
    // its holder keeps.
    {
        TopStreamPool pool(4, 10);
        std::vector<TopStreamPtr> held;
        for (int i = 0; i < 11; ++i) held.push_back(pool.Get());
        // A second reference to the eleventh stream, so it stays in use after held is cleared and
        // can be inspected once the pool drops it.
        TopStreamPtr newest = held.back();
        held.clear();
        for (int i = 0; i < 20; ++i) pool.Get();
        EXPECT_EQ(pool.Count(), 11u);
        // 20 * 50 is exactly 1000, which does not trim yet. The next find makes 1050, drops a
        // stream and sets the score back to 0.
        EXPECT_EQ(pool.Score(), 1000);
        pool.Get();
        EXPECT_EQ(pool.Count(), 10u);
        EXPECT_EQ(pool.Score(), 0);
        EXPECT_EQ(newest.use_count(), 1);
        EXPECT_EQ(newest->GetCapacity(), 4u);
    }
}

TEST(TopStreamPool, StreamsOutliveThePool) {
    TopStreamPtr kept;
    {
        TopStreamPool pool(8, 10);
        kept = pool.Get();
        kept->WriteValue<uint8_t>(5);
    }
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->GetUsedSize(), 1u);
}

TEST(TopStreamPool, SizedGetTakesTheSmallestCapacityThatHolds) {
    struct Case {
        uint32_t poolCapacity, size, capacity;
    };
    // Capacities step through 256, 4096 and the pool's own, which also caps them: a pool of 100
    // answers a request for 5000 with 100. The stream can therefore be smaller than the size asked
    // for.
    const Case cases[] = {
        {65535, 0, 256},      {65535, 256, 256},     {65535, 257, 4096},    {65535, 4096, 4096},
        {65535, 4097, 65535}, {65535, 65535, 65535}, {65535, 70000, 65535},  // the caller checks
        {100, 50, 100},       {100, 5000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.poolCapacity << " " << c.size);
        TopStreamPool pool(c.poolCapacity, 10);
        TopStreamPtr s = pool.Get(c.size);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetCapacity(), c.capacity);
        EXPECT_EQ(s->GetUsedSize(), 0u);
        EXPECT_EQ(s->GetPos(), 0u);
    }
}

TEST(TopStreamPool, SizedGetNeverHandsOutAHeldStreamAndKeepsABoundedNumber) {
    TopStreamPool pool;
    std::vector<TopStreamPtr> held;
    const uint32_t n = TopStreamPool::kSizedLimit + 20;
    for (uint32_t i = 0; i < n; ++i) {
        held.push_back(pool.Get(40));
        // Each stream carries its own index, so one handed out twice would show the later number
        // when read back.
        held.back()->WriteValue<uint32_t>(i);
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Two references mean the pool and held; one means the pool did not keep the stream.
        EXPECT_EQ(held[i].use_count(), i < TopStreamPool::kSizedLimit ? 2 : 1) << i;
        held[i]->SetPos(0);
        EXPECT_EQ(held[i]->ReadValue<uint32_t>(), i);
    }
    EXPECT_EQ(pool.Count(), TopStreamPool::kSizedLimit);

    // Released ones come back from the front; other sizes have their own streams.
    TopStream* const third = held[2].get();
    held[2].reset();
    held.back().reset();  // one the pool did not keep
    // Sizes 40 and 100 both fall under the 256 capacity, so they share streams. Index 2 is the one
    // kept stream that is idle.
    EXPECT_EQ(pool.Get(100).get(), third);
    TopStreamPtr medium = pool.Get(1000);
    EXPECT_EQ(medium->GetCapacity(), TopStreamPool::kMediumCapacity);
    // The small streams are already at kSizedLimit, yet the medium one is kept and counted, so the
    // limit holds per capacity.
    EXPECT_EQ(pool.Count(), TopStreamPool::kSizedLimit + 1);
}

// Streams released on other threads are reused safely (run under TSan as well).
TEST(TopStreamPool, ConcurrentGetAndRelease) {
    TopStreamPool pool(64, 10);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it; the other captures outlive the
        // threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                TopStreamPtr s = pool.Get();
                if (s->GetUsedSize() != 0 || s->GetPos() != 0) bad = true;
                // Fills the 64 bytes exactly with a value unique to thread and round, such as
                // 200005 for t = 2, i = 5. A stream shared by two threads would show a foreign
                // value.
                for (int k = 0; k < 16; ++k) s->WriteValue<uint32_t>(static_cast<uint32_t>(t * 100000 + i));
                s->SetPos(0);
                for (int k = 0; k < 16; ++k)
                    if (s->ReadValue<uint32_t>() != static_cast<uint32_t>(t * 100000 + i)) bad = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    // A thread holds one stream at a time, so four are enough.
    EXPECT_LE(pool.Count(), 4u);
}

}  // namespace
