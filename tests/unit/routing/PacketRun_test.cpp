// A run of packages read together: its boundaries, and its walk through a queue (one item
// in the FIFO, each package to the node in order, each counted against the FIFO's marks).
#include "routing/PacketRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "TestNode.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"

namespace {

using OrvStack::NetworkQueuePtr;
using OrvStack::PacketRun;
using routingtest::MakePackage;
using routingtest::TestNode;

constexpr uint32_t kNever = 0xFFFFFFFFu;

std::vector<uint8_t> Bytes(uint8_t first, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

std::shared_ptr<PacketRun> RunOf(const std::vector<std::vector<uint8_t>>& packets) {
    auto run = std::make_shared<PacketRun>(4096, 8);
    for (const auto& p : packets) EXPECT_TRUE(run->Append(p.data(), static_cast<uint32_t>(p.size())));
    return run;
}

struct QueuedNode {
    QueuedNode() : node(L"Upper", nullptr, nullptr) {
        node.ActivateQueue(true);
        queue = node.GetNetwork();
    }
    TestNode node;
    NetworkQueuePtr queue;
};

TEST(PacketRun, KeepsEachPacketsBoundariesAndTakesNothingThatDoesNotFit) {
    PacketRun run(64, 8);
    const auto a = Bytes(1, 20), b = Bytes(100, 30), c = Bytes(200, 20), d = Bytes(50, 14);
    EXPECT_TRUE(run.Empty());
    ASSERT_TRUE(run.Append(a.data(), 20));
    ASSERT_TRUE(run.Append(b.data(), 30));
    EXPECT_FALSE(run.Append(c.data(), 20));  // 14 bytes of room left
    ASSERT_TRUE(run.Append(d.data(), 14));   // exactly to the end
    EXPECT_EQ(run.Room(), 0u);
    ASSERT_EQ(run.Count(), 3u);
    const uint32_t offsets[] = {0, 20, 50};
    const std::vector<uint8_t>* packets[] = {&a, &b, &d};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.At(i).offset, offsets[i]);
        EXPECT_EQ(std::vector<uint8_t>(run.Bytes(i), run.Bytes(i) + run.At(i).size), *packets[i]);
    }
    run.Reset();
    EXPECT_TRUE(run.Empty());
    EXPECT_EQ(run.Room(), 64u);
    ASSERT_TRUE(run.Append(c.data(), 20));
    EXPECT_EQ(run.At(0).offset, 0u);
}

TEST(PacketRun, ItsPackagesReachTheNodeOneByOneInOrderOnTheQueueThreadAndAnEmptyRunNothing) {
    QueuedNode upper;
    const std::vector<std::vector<uint8_t>> first = {Bytes(1, 22), Bytes(40, 31), Bytes(90, 22)};
    ASSERT_TRUE(upper.queue->SendRunWithin(RunOf(first), nullptr, kNever));
    ASSERT_TRUE(upper.queue->SendRunWithin(std::make_shared<PacketRun>(64, 8), nullptr, kNever));
    ASSERT_TRUE(upper.queue->SendRunWithin(nullptr, nullptr, kNever));
    const auto alone = MakePackage();
    upper.queue->Send(alone, nullptr, kNever, 7);
    ASSERT_TRUE(upper.queue->SendRunWithin(RunOf({Bytes(150, 25)}), nullptr, kNever));
    ASSERT_TRUE(upper.node.WaitForCount(5));

    const auto deliveries = upper.node.Deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    const std::vector<uint8_t>* expected[] = {&first[0], &first[1], &first[2]};
    for (size_t i = 0; i < 3; ++i) {
        const TopStream& data = *deliveries[i].data;
        EXPECT_EQ(std::vector<uint8_t>(data.GetBuffer(), data.GetBuffer() + data.GetUsedSize()), *expected[i]);
        EXPECT_EQ(data.GetPos(), 0u);
    }
    EXPECT_EQ(deliveries[3].id, 7u);
    EXPECT_EQ(deliveries[4].data->GetUsedSize(), 25u);
    for (const auto& d : deliveries) EXPECT_EQ(d.threadId, deliveries.front().threadId);
    EXPECT_NE(deliveries.front().threadId, platform::currentThreadId());
    upper.node.DeactivateQueue();
}

TEST(PacketRun, ARunCountsEachOfItsPackagesAgainstTheFifosMarks) {
    QueuedNode upper;
    upper.node.Close();
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForEntered(1));

    // Held in the first Receive: one item of 128 packages takes the FIFO to its capacity.
    std::vector<std::vector<uint8_t>> many(128, Bytes(1, 22));
    ASSERT_TRUE(upper.queue->SendRunWithin(RunOf(many), nullptr, kNever));
    EXPECT_EQ(upper.queue->GetNormalFifo().size(), 1u);
    EXPECT_EQ(upper.queue->GetNormalFifo().weight(), 128u);
    upper.queue->Send(MakePackage(), nullptr, kNever, 2);  // past the capacity: overflowed
    EXPECT_NE(upper.queue->GetNormalFifo().IsOverflowed(), 0u);
    // A producer that may not wait is held back now.
    EXPECT_FALSE(upper.queue->SendRunWithin(RunOf({Bytes(1, 22)}), nullptr, 0));

    // One that waits gets in once the backlog is below the low-water mark again.
    std::thread producer([&] { upper.queue->Send(MakePackage(), nullptr, kNever, 3); });
    upper.node.Open();
    ASSERT_TRUE(upper.node.WaitForCount(131));
    producer.join();
    EXPECT_EQ(upper.queue->GetNormalFifo().IsOverflowed(), 0u);
    EXPECT_EQ(upper.node.Deliveries().back().id, 3u);
    upper.node.DeactivateQueue();
}

}  // namespace
