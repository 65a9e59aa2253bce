#include "routing/NetworkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/Eventually.h"
#include "support/OutputCapture.h"
#include "support/RecordingTraceHandler.h"
#include "TestNode.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "runtime/TimerService.h"
#include "serialization/Reporter.h"

namespace {

using OrvStack::NetworkQueue;
using OrvStack::NetworkQueuePtr;
using OrvStack::QueueMessage;
using routingtest::MakePackage;
using routingtest::TestNode;
using routingtest::TestQueue;
using testsupport::OutputCapture;
using testsupport::RecordingTraceHandler;

constexpr uint32_t kNever = 0xFFFFFFFFu;

struct TickOffsetReset {
    ~TickOffsetReset() { platform::setTickOffsetForTesting(0); }
};

// A queue owned by its node, as the stack builds them.
struct QueuedNode {
    explicit QueuedNode(bool queued = true, OrvStack::HandleTraceCallback* trace = nullptr, uint8_t priority = 0)
        : node(L"Upper", nullptr, trace, priority) {
        node.ActivateQueue(queued);
        queue = node.GetNetwork();
    }
    TestNode node;
    NetworkQueuePtr queue;
};

TEST(NetworkQueue, ExpiryIsCheckedWhenTheThreadTakesThePackage) {
    TickOffsetReset reset;
    struct Case {
        uint32_t timeout;
        uint32_t waited;  // ms the package sits behind a blocked node
        bool delivered;
    };
    const Case cases[] = {
        {0, 0, false},  // expiry equals creation: always too old
        {kNever, 0x7FFFFFFF, true},
        {1000, 1000, false},
        {1000, 900, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        OutputCapture output;
        QueuedNode upper;
        upper.node.Close();  // hold the queue thread inside the first Receive
        upper.queue->Send(MakePackage(), nullptr, kNever, 1);
        ASSERT_TRUE(upper.node.WaitForEntered(1));
        upper.queue->Send(MakePackage(), nullptr, c.timeout, 2);
        platform::setTickOffsetForTesting(c.waited);
        upper.queue->Send(MakePackage(), nullptr, kNever, 3);  // marks the end
        upper.node.Open();
        ASSERT_TRUE(upper.node.WaitForCount(c.delivered ? 3 : 2));
        upper.node.DeactivateQueue();
        platform::setTickOffsetForTesting(0);
        const auto deliveries = upper.node.Deliveries();
        EXPECT_EQ(deliveries.size(), c.delivered ? 3u : 2u);
        EXPECT_EQ(output.Contains("OrvStack::NetworkQueue::ThreadMethod: Discard package ... to old!"), !c.delivered);
    }
}

TEST(NetworkQueue, ExpiryAcrossTheTickWrapIsNotTooOld) {
    TickOffsetReset reset;
    // Move "now" to 500 ms before the 32-bit tick count wraps.
    platform::setTickOffsetForTesting(0);
    platform::setTickOffsetForTesting(0xFFFFFFFFu - platform::tickCount() - 500);
    OutputCapture output;
    QueuedNode upper;
    upper.queue->Send(MakePackage(), nullptr, 1000, 1);
    ASSERT_TRUE(upper.node.WaitForCount(1));
    EXPECT_FALSE(output.Contains("to old"));
    upper.node.DeactivateQueue();
}

TEST(NetworkQueue, OverflowBlocksProducersUntilTheBacklogFallsBelowTheLowWaterMark) {
    QueuedNode upper;
    upper.node.Close();
    upper.queue->Send(MakePackage(), nullptr, kNever, 0);
    ASSERT_TRUE(upper.node.WaitForEntered(1));

    // The thread is held in the first Receive: 129 more packages fill the FIFO past its capacity.
    for (uint32_t id = 1; id <= 129; ++id) upper.queue->Send(MakePackage(), nullptr, kNever, id);
    EXPECT_EQ(upper.queue->GetNormalFifo().size(), 129u);
    EXPECT_NE(upper.queue->GetNormalFifo().IsOverflowed(), 0u);

    // Once the thread runs again it keeps the FIFO locked: a producer that pushes while the
    // second package is being handled gets through only after the size went below 100.
    std::atomic<bool> producerStarted{false};
    platform::Handle admitted = platform::createEvent(true, false);
    std::atomic<size_t> deliveredWhenAdmitted{0};
    std::thread producer;
    upper.node.m_on_receive = [&](uint32_t id) {
        if (id == 1) {
            producer = std::thread([&] {
                producerStarted = true;
                upper.queue->Send(MakePackage(), nullptr, kNever, 1000);
                deliveredWhenAdmitted = upper.node.Count();
                platform::setEvent(admitted);
            });
            while (!producerStarted) platform::sleepMs(0);
            // Give a producer that is wrongly let through the time to get through.
            platform::waitOne(admitted, 50);
        }
    };
    upper.node.Open();
    ASSERT_TRUE(upper.node.WaitForCount(131));
    producer.join();
    // 1 + 30 packages must have been taken before the FIFO held fewer than 100.
    EXPECT_GE(deliveredWhenAdmitted.load(), 31u);
    EXPECT_EQ(upper.queue->GetNormalFifo().IsOverflowed(), 0u);
    const auto deliveries = upper.node.Deliveries();
    EXPECT_EQ(deliveries.back().id, 1000u);  // nothing lost, order kept
    upper.node.DeactivateQueue();
    platform::closeHandle(admitted);
}

TEST(NetworkQueue, PriorityPackagesOvertakeTheBacklog) {
    QueuedNode upper(true, nullptr, 5);
    upper.node.Close();
    upper.queue->Send(MakePackage(0, 1), nullptr, kNever, 0);
    ASSERT_TRUE(upper.node.WaitForEntered(1));
    upper.queue->Send(MakePackage(0, 1), nullptr, kNever, 1);  // other interface
    upper.queue->Send(MakePackage(1, 5), nullptr, kNever, 2);  // router message: never prioritized
    upper.queue->Send(MakePackage(0, 5), nullptr, kNever, 3);  // the priority interface
    EXPECT_EQ(upper.queue->GetPriorityFifo().size(), 1u);
    upper.node.Open();
    ASSERT_TRUE(upper.node.WaitForCount(4));
    const auto deliveries = upper.node.Deliveries();
    EXPECT_EQ(deliveries[1].id, 3u);
    EXPECT_EQ(deliveries[2].id, 1u);
    EXPECT_EQ(deliveries[3].id, 2u);
    // The look at the headers leaves the stream where the sender left it.
    EXPECT_EQ(deliveries[1].data->GetPos(), 0u);
    upper.node.DeactivateQueue();
}

TEST(NetworkQueue, UnqueuedQueueDeliversOnTheSendersThread) {
    QueuedNode upper(false);
    TestNode other(L"Other");
    other.ActivateQueue(false);
    upper.queue->Send(MakePackage(), other.GetNetwork(), 2000, 77);
    const auto deliveries = upper.node.Deliveries();  // no wait: delivered before Send returned
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].threadId, platform::currentThreadId());
    EXPECT_EQ(deliveries[0].id, 77u);
    EXPECT_EQ(deliveries[0].source, other.GetNetwork());
    EXPECT_EQ(upper.queue->GetQueuedCount(), 0u);

    // Commands too, and the node's exceptions reach the sender.
    upper.queue->EnqueueCommand(QueueMessage::kCommandRegister, nullptr, other.GetNetwork(), kNever);
    EXPECT_EQ(upper.node.GetSendQueue(), other.GetNetwork());
    EXPECT_THROW(upper.queue->EnqueueCommand(QueueMessage::kCommandRegister, nullptr, other.GetNetwork(), kNever),
                 std::runtime_error);
    upper.node.Deregister(other.GetNetwork());
    upper.node.DeactivateQueue();
}

TEST(NetworkQueue, PostedTasksRunOnTheQueueThreadInOrderWithPackages) {
    TickOffsetReset reset;
    OutputCapture output;
    QueuedNode upper;
    upper.node.Close();  // hold the queue thread inside the first Receive
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForEntered(1));

    std::mutex lock;
    std::vector<std::pair<size_t, uint32_t>> ran;  // packages delivered before the task, its thread
    const auto task = [&] {
        const size_t delivered = upper.node.Count();
        std::lock_guard<std::mutex> g(lock);
        ran.emplace_back(delivered, platform::currentThreadId());
    };
    EXPECT_TRUE(upper.queue->Post(task));
    // A purge (a neighbour registering) leaves each task its turn.
    platform::setTickOffsetForTesting(10);
    upper.queue->Purge(platform::tickCount(), 0);
    upper.queue->Send(MakePackage(), nullptr, kNever, 2);
    EXPECT_TRUE(upper.queue->Post([] { throw std::runtime_error("from a task"); }));
    EXPECT_TRUE(upper.queue->Post(task));
    upper.node.Open();

    ASSERT_TRUE(output.WaitFor("Caught exception in OrvStack::NetworkQueue::ThreadMethod: from a task", 5000));
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (ran.size() == 2) break;
        }
        platform::sleepMs(2);
    }
    const uint32_t queueThread = upper.node.Deliveries().at(0).threadId;
    upper.node.DeactivateQueue();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], std::make_pair(size_t{1}, queueThread));
    EXPECT_EQ(ran[1], std::make_pair(size_t{2}, queueThread));
}

TEST(NetworkQueue, PostsAreRefusedWithoutAQueueThreadAndDisableDropsWaitingTasks) {
    std::atomic<int> runs{0};
    const auto task = [&] { ++runs; };
    {
        QueuedNode unqueued(false);  // it would run the task on the poster's thread
        EXPECT_FALSE(unqueued.queue->Post(task));
        unqueued.node.DeactivateQueue();
    }
    QueuedNode upper;
    upper.node.Close();
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForEntered(1));
    auto held = std::make_shared<int>(0);  // what a task holds goes with it
    const std::weak_ptr<int> watch = held;
    EXPECT_TRUE(upper.queue->Post([&runs, held = std::move(held)] { ++runs; }));
    // Disabled while the task waits behind the held package.
    std::thread disabler([&] { upper.node.DeactivateQueue(); });
    while (upper.queue->IsEnabled()) platform::sleepMs(1);
    upper.node.Open();
    disabler.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(upper.queue->Post(task));
    EXPECT_EQ(runs.load(), 0);
}

TEST(NetworkQueue, DisableFromTheQueuesOwnThreadReturnsAndTheThreadEnds) {
    QueuedNode upper;
    std::atomic<bool> disabled{false};
    upper.node.m_on_receive = [&](uint32_t id) {
        if (id == 1) {
            upper.queue->Disable();
            disabled = true;
        }
    };
    upper.node.Close();
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForEntered(1));
    upper.queue->Send(MakePackage(), nullptr, kNever, 2);
    upper.node.Open();
    ASSERT_TRUE(upper.node.WaitForCount(1));
    EXPECT_TRUE(disabled.load());
    EXPECT_FALSE(upper.queue->IsEnabled());
    // Not joined and not cleared: package 2 and the wake-up wait until the next Disable.
    EXPECT_EQ(upper.queue->GetQueuedCount(), 2u);
    // The thread ends at its next pass; a Disable from outside joins it and clears the FIFOs.
    upper.queue->Disable();
    EXPECT_EQ(upper.queue->GetThreadId(), 0u);
    EXPECT_EQ(upper.queue->GetQueuedCount(), 0u);
    EXPECT_EQ(upper.node.Count(), 1u);
    // Re-enabling starts a new thread.
    upper.queue->Enable();
    upper.queue->Send(MakePackage(), nullptr, kNever, 3);
    ASSERT_TRUE(upper.node.WaitForCount(2));
    upper.node.DeactivateQueue();
}

TEST(NetworkQueue, InactiveQueueReportsAndDrops) {
    OutputCapture output;
    RecordingTraceHandler trace;
    TestNode node(L"Lower", nullptr, &trace);
    TestNode source(L"SourceNode");
    source.ActivateQueue(true);
    auto queue = std::make_shared<NetworkQueue>(L"Owner", &node, true, &trace, 0);

    queue->Send(MakePackage(), nullptr, kNever, 1);
    queue->Send(MakePackage(), source.GetNetwork(), kNever, 2);
    EXPECT_TRUE(output.Contains("OrvStack::NetworkQueue::Send, o:0x"));
    EXPECT_TRUE(output.Contains("(Owner), inactive queue! discarding data from (NULL)!\r\n"));
    EXPECT_TRUE(output.Contains("(Owner), inactive queue! discarding data from (SourceNode)!\r\n"));
    EXPECT_TRUE(trace.Contains("inactive queue! discarding data from (NULL)!"));
    EXPECT_EQ(queue->GetQueuedCount(), 0u);
    EXPECT_EQ(node.Count(), 0u);
    source.DeactivateQueue();
}

TEST(NetworkQueue, EnableTwiceWarnsAndKeepsOneThread) {
    OutputCapture output;
    TestNode node;
    auto queue = std::make_shared<NetworkQueue>(nullptr, &node, true, nullptr, 0);
    EXPECT_EQ(queue->GetOwnerName(), L"UNKNOWN");
    queue->Enable();
    const uint32_t thread = queue->GetThreadId();
    queue->Enable();
    EXPECT_TRUE(
        output.Contains("OrvStack::NetworkQueue::Enable, This is not right ... not right at all, thread "
                        "already started!!!(0x"));
    EXPECT_TRUE(output.Contains(" = UNKNOWN)!\r\n"));
    EXPECT_EQ(queue->GetThreadId(), thread);
    queue->Disable();
    EXPECT_FALSE(queue->IsEnabled());
}

TEST(NetworkQueue, NotProcessedMessageTypeIsReportedAndDropped) {
    OutputCapture output;
    TestNode node;
    auto queue = std::make_shared<TestQueue>(L"Owner", &node, true, nullptr, 0);
    queue->Enable();
    queue->EnqueueMessage(QueueMessage(0, kNever, 7, 1, MakePackage(), nullptr));
    queue->Send(MakePackage(), nullptr, kNever, 2);
    ASSERT_TRUE(node.WaitForCount(1));
    EXPECT_TRUE(output.Contains(
        "OrvStack::NetworkQueue::MyDispatchMessage: Got package with not processed queue message type: 7"));
    EXPECT_EQ(node.Deliveries()[0].id, 2u);
    queue->Disable();
}

TEST(NetworkQueue, ConstructionWithoutNodeThrows) {
    try {
        NetworkQueue queue(L"x", nullptr, true, nullptr, 0);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "NetworkQueue::NetworkQueue() node is NULL.\n");
    }
}

TEST(NetworkQueue, PurgeKeepsOnlyYoungUnexpiredMessages) {
    TestNode node;
    auto queue = std::make_shared<TestQueue>(L"Owner", &node, true, nullptr, 0);  // never enabled: nothing runs
    const uint32_t now = platform::tickCount();
    queue->EnqueueMessage(QueueMessage(now - 5, kNever, 3, 1, MakePackage(), nullptr));  // old
    queue->EnqueueMessage(QueueMessage(now, kNever, 3, 2, MakePackage(), nullptr));      // this millisecond
    queue->EnqueueMessage(QueueMessage(now, 0, 3, 3, MakePackage(), nullptr));           // expired
    queue->EnqueueMessage(QueueMessage(now - 5, 100, 3, 4, MakePackage(), nullptr));     // old, unexpired
    queue->Purge(now, kNever);
    EXPECT_EQ(queue->GetQueuedCount(), 3u);
    queue->Purge(now, 0);
    ASSERT_EQ(queue->GetQueuedCount(), 1u);
    queue->Purge(0, 0);
    EXPECT_EQ(queue->GetQueuedCount(), 0u);
}

// Disable leaves a wake-up for a queue thread asleep on its empty FIFOs. A neighbour that
// purges the queue at that moment (as it does when it registers) must not take the wake-up
// away, or the thread sleeps on and Disable never returns.
TEST(NetworkQueue, DisableReturnsWhilePurgesRace) {
    struct Case {
        const char* name;
        uint32_t ahead;  // the purge's "now", ms past the tick count; both drop every message
        uint32_t maxAge;
    };
    const Case cases[] = {{"older than now", 1, 0}, {"everything", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        auto queue = std::make_shared<NetworkQueue>(L"Owner", &node, true, nullptr, 0);
        for (uint32_t round = 0; round < 200; ++round) {
            queue->Enable();
            // Once the package is through, the thread goes back to its wait.
            queue->Send(MakePackage(), nullptr, kNever, round);
            ASSERT_TRUE(node.WaitForCount(round + 1));

            std::atomic<bool> stop{false};
            std::thread purger([&] {
                while (!stop) queue->Purge(c.ahead == 0 ? 0 : platform::tickCount() + c.ahead, c.maxAge);
            });
            platform::Handle returned = platform::createEvent(true, false);
            std::thread disabler([&] {
                queue->Disable();
                platform::setEvent(returned);
            });
            const bool ok = platform::waitOne(returned, 2000) == platform::kWaitObject0;
            stop = true;
            purger.join();
            if (!ok)  // wake the stranded thread so that the test can end
                queue->EnqueueCommand(QueueMessage::kCommandWakeUp, nullptr, nullptr, kNever);
            disabler.join();
            platform::closeHandle(returned);
            ASSERT_TRUE(ok) << "Disable did not return in round " << round;
        }
    }
}

TEST(NetworkQueue, SendExceptionReportsNameThePackagesHeaders) {
    OutputCapture output;
    TestNode node;
    TestQueue queue(L"Owner", &node, true, nullptr, 0);
    const std::string q = "Q=" + std::to_string(queue.GetQueueId()) + ":Owner ";
    struct Case {
        TopStreamPtr package;
        std::string text;
    };
    auto router = std::make_shared<TopStream>(32);
    const uint8_t routerBytes[18] = {1, 1, 0, 0, 9, 0, 18, 0, 0, 0, 0, 0, 0, 0, 2, 0x34, 0x12, 3};
    router->Write(routerBytes, 18);
    const Case cases[] = {
        {MakePackage(0, 1),
         "OrvStack::NetworkQueue::Send Exception \"boom\" " + q + "Type=0 To=5 Fr=16 Sz=22 ORV Id=1 mId=7 mTyp=1"},
        {router,
         "OrvStack::NetworkQueue::Send Exception \"boom\" " + q + "Type=1 To=0 Fr=9 Sz=18 Route Id=2 ad=4660 subad=3"},
        {MakePackage(2, 1),
         "OrvStack::NetworkQueue::Send Exception \"boom\" " + q + "Type=2 To=5 Fr=16 Sz=22 Dropping pkg and continue"},
        {MakePackage(0, 1, 17), "OrvStack::NetworkQueue::Send Exception \"boom\" " + q +
                                    "Type=0 To=5 Fr=16 Sz=22 Dropping pkg and continue"},  // FI header cut
        {MakePackage(0, 1, 5), "OrvStack::NetworkQueue::Send Exception \"boom\" " + q +
                                   "Type=0 To=5 Fr=0 Sz=0 Dropping pkg and continue"},  // ORV header cut
    };
    for (const Case& c : cases) {
        output.Clear();
        queue.ReportSendException("boom", c.package);
        EXPECT_TRUE(output.Contains(c.text)) << c.text;
    }
}

TEST(NetworkQueue, MalformedPackageIsDroppedWhenThePriorityTestFails) {
    OutputCapture output;
    QueuedNode upper(true, nullptr, 5);
    upper.queue->Send(MakePackage(0, 5, 16), nullptr, kNever, 1);
    upper.queue->Send(MakePackage(0, 5), nullptr, kNever, 2);
    ASSERT_TRUE(upper.node.WaitForCount(1));
    EXPECT_TRUE(output.Contains("Exception \"TopStream::Read() buffer overflow.\""));
    EXPECT_EQ(upper.node.Deliveries()[0].id, 2u);
    upper.node.DeactivateQueue();
}

TEST(NetworkQueue, ReportsFromCatchHandlersFollowTheHandlersAnswer) {
    struct Case {
        bool exceptionReport;
        uint32_t answer;
        bool delivered;
        uint32_t deliveredAnswer;
    };
    const Case cases[] = {
        {false, 0, false, 0}, {false, 1, true, 1}, {false, 3, true, 3},
        {true, 0, false, 0},  {true, 1, false, 0}, {true, 3, true, 2},
    };
    for (const Case& c : cases) {
        RecordingTraceHandler trace;
        trace.SetEnabledAnswer(c.answer);
        // The rule the queues and nodes report by.
        const OrvStack::Reporter reporter("", OrvStack::Reporter::kNoCut, OrvStack::Reporter::Echo::None,
                                          OrvStack::Reporter::Ask::CatchReport);
        reporter.Report(&trace, "text", 2, c.exceptionReport ? 1 : 0);
        const auto traces = trace.Traces();
        ASSERT_EQ(traces.size(), c.delivered ? 1u : 0u) << c.exceptionReport << " " << c.answer;
        if (c.delivered) {
            EXPECT_EQ(traces[0].enabledResult, c.deliveredAnswer);
            EXPECT_EQ(traces[0].level, 2u);
            EXPECT_EQ(traces[0].code, 1003);
            EXPECT_EQ(traces[0].kind, 0);
            EXPECT_EQ(traces[0].text, "text");
        }
    }
}

TEST(NetworkQueue, HandlerMayDropTheLastReferenceToItsOwnQueue) {
    TestNode node;
    node.m_deactivate_on_destruction = false;
    auto owner = std::make_shared<NetworkQueue>(L"Owner", &node, true, nullptr, 0);
    NetworkQueue* const queue = owner.get();
    queue->Enable();
    std::atomic<bool> sent{false};
    std::atomic<bool> released{false};
    node.m_on_receive = [&](uint32_t) {
        while (!sent) platform::sleepMs(0);
        owner.reset();  // runs the destructor here, on the queue's own thread
        released = true;
    };
    queue->Send(MakePackage(), nullptr, kNever, 1);
    sent = true;
    ASSERT_TRUE(node.WaitForCount(1));
    EXPECT_TRUE(released.load());
}

// Packages queued under a wake batch all reach the node, in order: a full run wakes the
// queue thread while the batch lasts, the rest go at its end.
TEST(NetworkQueue, PackagesQueuedUnderAWakeBatchArriveByTheRunAndAtItsEnd) {
    QueuedNode upper;
    const uint32_t run = static_cast<uint32_t>(OrvStack::CFifoEx<QueueMessage>::kWakeBatch);
    const uint32_t total = 2 * run + 3;
    // The queue thread asleep first, so that only the batch's wakes can bring it.
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        NetworkQueue::WakeBatch batch;
        for (uint32_t i = 2; i <= total; ++i) upper.queue->Send(MakePackage(), nullptr, kNever, i);
        EXPECT_TRUE(upper.node.WaitForCount(1 + run)) << "a full run did not wake the queue thread";
    }
    ASSERT_TRUE(upper.node.WaitForCount(total));
    const auto deliveries = upper.node.Deliveries();
    for (uint32_t i = 0; i < total; ++i) EXPECT_EQ(deliveries[i].id, i + 1);
}

TEST(NetworkQueue, DirectPackagesNeverOvertakeQueuedOnes) {
    QueuedNode upper;
    const uint32_t self = platform::currentThreadId();
    // Package 1 refuses the direct path, so it is queued; its Receive holds the queue thread.
    upper.node.m_on_direct = [](uint32_t id) { return id != 1; };
    upper.node.Close();
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForEntered(1));
    // The thread is busy (it holds the token) and then the FIFO is not empty: both queue.
    upper.queue->Send(MakePackage(), nullptr, kNever, 2);
    upper.queue->Send(MakePackage(), nullptr, kNever, 3);
    EXPECT_EQ(upper.node.Count(), 0u);
    upper.node.Open();
    ASSERT_TRUE(upper.node.WaitForCount(3));
    // Idle again once the queue thread has let go of the token (it may still hold it just
    // after handing over 3): taken on this thread, behind the others.
    ASSERT_TRUE(testsupport::Eventually(5000, [&] { return !upper.queue->Dispatching(); }));
    upper.queue->Send(MakePackage(), nullptr, kNever, 4);
    const auto deliveries = upper.node.Deliveries();
    ASSERT_EQ(deliveries.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(deliveries[i].id, i + 1);
        EXPECT_EQ(deliveries[i].threadId == self, i == 3) << "package " << i + 1;
    }
}

TEST(NetworkQueue, ASendFromInsideTheQueuesOwnDispatchIsQueued) {
    QueuedNode upper;
    upper.node.m_on_direct = [](uint32_t id) { return id != 1; };
    // Handling 1 sends 2 to the same queue: it must come after 1 is done, not inside it.
    std::atomic<bool> inFirst{false};
    std::atomic<bool> secondInsideFirst{false};
    upper.node.m_on_receive = [&](uint32_t id) {
        if (id == 1) {
            inFirst = true;
            upper.queue->Send(MakePackage(), nullptr, kNever, 2);
            inFirst = false;
        } else if (inFirst) {
            secondInsideFirst = true;
        }
    };
    upper.queue->Send(MakePackage(), nullptr, kNever, 1);
    ASSERT_TRUE(upper.node.WaitForCount(2));
    const auto deliveries = upper.node.Deliveries();
    EXPECT_EQ(deliveries[0].id, 1u);
    EXPECT_EQ(deliveries[1].id, 2u);
    EXPECT_EQ(deliveries[0].threadId, deliveries[1].threadId);
    EXPECT_FALSE(secondInsideFirst.load());
}

TEST(NetworkQueue, DisableWaitsForADirectReceiveInProgress) {
    QueuedNode upper;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    upper.node.m_on_direct = [&](uint32_t) {
        inside = true;
        while (!release) platform::sleepMs(1);
        return true;
    };
    std::thread sender([&] { upper.queue->Send(MakePackage(), nullptr, kNever, 1); });
    while (!inside) platform::sleepMs(1);
    std::atomic<bool> disabled{false};
    std::thread disabler([&] {
        upper.queue->Disable();
        disabled = true;
    });
    platform::sleepMs(50);
    EXPECT_FALSE(disabled.load());
    release = true;
    sender.join();
    disabler.join();
    EXPECT_TRUE(disabled.load());
    // Disabled: nothing reaches the node, directly or not.
    OutputCapture output;
    upper.queue->Send(MakePackage(), nullptr, kNever, 2);
    EXPECT_EQ(upper.node.Count(), 1u);
}

}  // namespace

// Threads on demand: a queue whose node is built so (the delivery and link queues).
struct OnDemandNode {
    explicit OnDemandNode(uint32_t idleMs) : node(L"Upper", nullptr, nullptr, 0) {
        node.ActivateQueue(true, true);
        queue = node.GetNetwork();
        queue->SetThreadIdleMsForTesting(idleMs);
    }
    bool WaitForNoThread() const {
        return testsupport::Eventually(5000, [&] { return queue->GetThreadId() == 0; });
    }
    TestNode node;
    NetworkQueuePtr queue;
};

size_t CountLines(const OutputCapture& output, const std::string& part) {
    size_t n = 0;
    for (const auto& line : output.Lines())
        if (line.text.find(part) != std::string::npos) ++n;
    return n;
}

constexpr const char* kStartFailed = "CreateThread() failed";

// The thread comes with the first package, stays while packages keep coming, ends once
// the queue has been quiet for its idle time, and the next package brings another.
TEST(NetworkQueue, AThreadOnDemandComesWithWorkStaysWhileBusyAndEndsWhenIdle) {
    constexpr uint32_t kIdleMs = 250;
    OnDemandNode upper(kIdleMs);
    EXPECT_EQ(upper.queue->GetThreadId(), 0u);  // nothing queued yet
    // Round trips a millisecond apart for more than two idle times: one thread throughout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kIdleMs + kIdleMs / 2);
    uint32_t busy = 0;
    while (std::chrono::steady_clock::now() < until) {
        upper.queue->Send(MakePackage(), nullptr, kNever, ++busy);
        ASSERT_TRUE(upper.node.WaitForCount(busy));
        platform::sleepMs(1);
    }
    EXPECT_EQ(upper.queue->GetThreadStarts(), 1u);

    ASSERT_TRUE(upper.WaitForNoThread());
    upper.queue->Send(MakePackage(), nullptr, kNever, busy + 1);
    ASSERT_TRUE(upper.node.WaitForCount(busy + 1));
    EXPECT_EQ(upper.queue->GetThreadStarts(), 2u);
    const auto deliveries = upper.node.Deliveries();
    EXPECT_EQ(deliveries[0].threadId, deliveries[busy - 1].threadId);
    EXPECT_NE(deliveries[busy - 1].threadId, deliveries[busy].threadId);
    // Disable still waits for a thread that is there, and needs none that has left.
    upper.node.DeactivateQueue();
    EXPECT_EQ(upper.queue->GetThreadId(), 0u);
}

// Packages, tasks and batched packages sent just as the thread decides to leave: none is
// left in the FIFO without a thread coming for it (each waits for its delivery before the
// next goes, so a stranded one is never rescued by a later push), and the order of what
// goes in together holds across the threads that come and go.
TEST(NetworkQueue, WorkArrivingAsTheThreadLeavesIsNeverStrandedAndKeepsItsOrder) {
    OnDemandNode upper(1);
    constexpr uint32_t kRounds = 600;
    std::atomic<uint32_t> tasksRun{0};
    uint32_t sent = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        // Timed at the edge: from the timer's request to leave (watched without sleeping: it
        // lasts only until the thread wakes), or in every other round from the moment the
        // thread has given itself up, a varying few microseconds later, so that pushes meet
        // the thread on every step of its way out and just after it.
        const bool afterLeaving = round % 2 == 1;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (upper.queue->GetThreadId() != 0 && (afterLeaving || !upper.queue->IsThreadAskedToLeave()))
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the thread did not leave in round " << round;
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((round * 997) % 200000);
        while (std::chrono::steady_clock::now() < until) {}
        switch (round % 3) {
            case 0:
                upper.queue->Send(MakePackage(), nullptr, kNever, ++sent);
                break;
            case 1: {
                NetworkQueue::WakeBatch batch;
                upper.queue->Send(MakePackage(), nullptr, kNever, ++sent);
                upper.queue->Send(MakePackage(), nullptr, kNever, ++sent);
                break;
            }
            case 2:
                ASSERT_TRUE(upper.queue->Post([&] { tasksRun.fetch_add(1); }));
                ASSERT_TRUE(testsupport::Eventually(5000, [&] { return tasksRun.load() == round / 3 + 1; }))
                    << "task of round " << round;
                continue;
        }
        ASSERT_TRUE(upper.node.WaitForCount(sent)) << "round " << round;
    }
    const auto deliveries = upper.node.Deliveries();
    for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(deliveries[i].id, i + 1);
    EXPECT_GT(upper.queue->GetThreadStarts(), kRounds / 2);  // a thread came for every round after one left
    upper.node.DeactivateQueue();
}

// No thread to be had: the packages wait in the FIFO, one report per back-off instead of
// one per package, and once threads can be created again the shared timer starts one
// without another package coming. Activation asks up front and gets a plain no.
TEST(NetworkQueue, AThreadThatCannotBeCreatedLosesNothingAndIsTriedAgainOnABackOff) {
    OutputCapture output;
    OnDemandNode upper(NetworkQueue::kThreadIdleMs);
    struct FailuresEnd {
        ~FailuresEnd() { platform::failThreadCreationsForTesting(0); }
    } failuresEnd;
    platform::failThreadCreationsForTesting(1000000);
    EXPECT_FALSE(upper.queue->StartThreadNow());
    EXPECT_EQ(CountLines(output, kStartFailed), 0u);  // its caller reports

    constexpr uint32_t kPackages = 100;  // below the FIFO's capacity: no producer is held back
    for (uint32_t id = 1; id <= kPackages; ++id) upper.queue->Send(MakePackage(), nullptr, kNever, id);
    EXPECT_EQ(upper.queue->GetThreadId(), 0u);
    EXPECT_EQ(upper.queue->GetQueuedCount(), kPackages);
    const size_t reports = CountLines(output, kStartFailed);
    EXPECT_GE(reports, 1u);
    // Back-offs of 10, 20, 40, 80 and 160 ms: more only if the sends took longer than 310 ms.
    EXPECT_LE(reports, 5u);

    platform::failThreadCreationsForTesting(0);
    ASSERT_TRUE(upper.node.WaitForCount(kPackages));
    const auto deliveries = upper.node.Deliveries();
    for (uint32_t i = 0; i < kPackages; ++i) ASSERT_EQ(deliveries[i].id, i + 1);
    EXPECT_EQ(upper.queue->GetThreadStarts(), 1u);
    EXPECT_TRUE(upper.queue->StartThreadNow());
    upper.node.DeactivateQueue();
}

// The shared timer posts work (the deferred traces) to a queue whose thread has left: the
// task starts a thread and runs there, never on the timer thread, which does not wait.
TEST(NetworkQueue, ATaskPostedFromTheTimerThreadStartsAQueueThreadAndRunsThere) {
    OnDemandNode upper(NetworkQueue::kThreadIdleMs);
    std::atomic<bool> posted{false};
    std::atomic<bool> ranOnTimer{true};
    std::atomic<bool> ran{false};
    runtime::TimerEntry poster([&] {
        posted = upper.queue->Post([&] {
            ranOnTimer = runtime::OnTimerThread();
            ran = true;
        });
    });
    poster.ScheduleIn(0);
    ASSERT_TRUE(testsupport::Eventually(5000, [&] { return ran.load(); }));
    EXPECT_TRUE(posted.load());
    EXPECT_FALSE(ranOnTimer.load());
    EXPECT_EQ(upper.queue->GetThreadStarts(), 1u);
    poster.Cancel();
    upper.node.DeactivateQueue();
}
