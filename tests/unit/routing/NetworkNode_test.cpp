/*
 * Checks how two nodes pair up through their queues, pass packages and part again, and what is
 * reported when a queue is absent or the wrong one is named. A node built with another node's
 * queue sends there, and its announcement hands over its own queue, which the other registers as
 * its way back. Tests with running queues see registration happen on the receiver's queue thread
 * and so wait for it, while tests with unqueued targets can assert straight after the call.
 * Refusals surface as trace text, captured output or an exception, depending on the path taken.
 */
#include "routing/NetworkNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestNode.h"
#include "support/OutputCapture.h"
#include "support/RecordingTraceHandler.h"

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

// An upper node U and a lower node L built with U's queue, paired by L's announcement.
struct Pair {
    // The order matters: the lower node takes the upper's queue at construction, so that queue
    // must exist first, and the lower node needs a queue of its own before it announces, or it
    // would announce an empty source.
    Pair() : upper(L"OrvLayerNode", nullptr, &trace) {
        upper.ActivateQueue(true);
        lower = std::make_unique<TestNode>(L"TcpIpLink", upper.GetNetwork(), &trace);
        lower->ActivateQueue(true);
        lower->SendQueueStateChange(true);
    }
    // Declared before both nodes, which are given its address, so that it is destroyed after them.
    RecordingTraceHandler trace;
    TestNode upper;
    std::unique_ptr<TestNode> lower;
};

TEST(NetworkNode, PairedNodesExchangePackagesBothWays) {
    Pair pair;
    ASSERT_TRUE(pair.upper.WaitForRegistered(true));
    EXPECT_EQ(pair.upper.GetSendQueue(), pair.lower->GetNetwork());

    TopStreamPtr down = MakePackage();
    pair.upper.Send(down, 2000, false, 41);
    ASSERT_TRUE(pair.lower->WaitForCount(1));
    auto got = pair.lower->Deliveries()[0];
    EXPECT_EQ(got.source, pair.upper.GetNetwork());
    EXPECT_EQ(got.id, 41u);
    EXPECT_EQ(got.data, down);  // the same stream, never copied

    TopStreamPtr up = MakePackage();
    pair.lower->Send(up, kNever, false, 42);
    ASSERT_TRUE(pair.upper.WaitForCount(1));
    got = pair.upper.Deliveries()[0];
    EXPECT_EQ(got.source, pair.lower->GetNetwork());
    EXPECT_EQ(got.id, 42u);

    // Going down: the upper node deregisters the lower queue and drops what it sends.
    const NetworkQueuePtr lowerQueue = pair.lower->GetNetwork();
    // Atomic because the hook runs on the upper node's queue thread. It records that the lower
    // queue was already disabled by the time the upper node was told to let go of it.
    std::atomic<bool> disabledFirst{false};
    pair.upper.m_on_deregister = [&](const NetworkQueuePtr& q) { disabledFirst = q == lowerQueue && !q->IsEnabled(); };
    pair.lower->DeactivateQueue();
    ASSERT_TRUE(pair.upper.WaitForRegistered(false));
    EXPECT_TRUE(disabledFirst.load());
    EXPECT_FALSE(pair.lower->GetReceiveQueue());
    // Earlier traces are dropped so that the match below can only come from package 43.
    pair.trace.Clear();
    pair.upper.Send(down, 2000, false, 43);
    EXPECT_TRUE(pair.trace.Contains("OrvStack::NetworkNode::Send: No send queue active. Package dropped."));
}

TEST(NetworkNode, SecondRegisterIsReportedOnTheQueueThreadAndTheFirstStays) {
    OutputCapture output;
    Pair pair;
    ASSERT_TRUE(pair.upper.WaitForRegistered(true));
    TestNode other(L"Other");
    other.ActivateQueue(true);
    // This overload names the destination itself, so a node built without a send queue can still
    // announce to the upper one. The refusal is thrown while the upper queue's thread handles the
    // command, so it shows up in the output and not as an exception here.
    other.SendQueueStateChange(pair.upper.GetNetwork(), true);
    ASSERT_TRUE(
        output.WaitFor("Caught exception in OrvStack::NetworkQueue::ThreadMethod: NetworkNode::Register() "
                       "when already registered.",
                       5000));
    EXPECT_EQ(pair.upper.GetSendQueue(), pair.lower->GetNetwork());

    // A deregister naming a foreign queue is refused the same way.
    output.Clear();
    other.SendQueueStateChange(pair.upper.GetNetwork(), false);
    ASSERT_TRUE(output.WaitFor("NetworkNode::Deregister() unregistered network.", 5000));
    EXPECT_EQ(pair.upper.GetSendQueue(), pair.lower->GetNetwork());
    // The queue thread carries on.
    TopStreamPtr up = MakePackage();
    pair.lower->Send(up, kNever, false, 1);
    EXPECT_TRUE(pair.upper.WaitForCount(1));
}

TEST(NetworkNode, RegisterCommandPurgesWhatWaitsInTheAnnouncedQueue) {
    TestNode upper(L"Upper");
    upper.ActivateQueue(true);
    TestNode lower(L"Lower");
    auto lowerQueue = std::make_shared<TestQueue>(L"Lower", &lower, true, nullptr, 0);  // not running
    const uint32_t now = platform::tickCount();
    // The first argument is a time in ticks: one message lies 10 ticks in the past, the other
    // 60000 ahead. Registration discards the first and keeps the second, hence the count of 1
    // below.
    lowerQueue->EnqueueMessage(QueueMessage(now - 10, kNever, 3, 1, MakePackage(), nullptr));  // stale
    lowerQueue->EnqueueMessage(QueueMessage(now + 60000, kNever, 3, 2, MakePackage(), nullptr));
    upper.GetNetwork()->EnqueueCommand(QueueMessage::kCommandRegister, nullptr, lowerQueue, kNever);
    ASSERT_TRUE(upper.WaitForRegistered(true));
    EXPECT_EQ(lowerQueue->GetQueuedCount(), 1u);
    // Locals die in reverse order, so without this the upper node would still hold the queue after
    // the lower node, whose address the queue was given, is gone.
    upper.Deregister(lowerQueue);
}

TEST(NetworkNode, SendWithoutTargetDropsWithATraceUnlessQuiet) {
    struct Case {
        bool toDestination;
        bool quiet;
        const char* text;
    };
    // Both overloads of Send, each loud and quiet; a null text means that no trace and no output
    // may appear.
    const Case cases[] = {
        {false, false, "OrvStack::NetworkNode::Send: No send queue active. Package dropped."},
        {false, true, nullptr},
        {true, false, "OrvStack::NetworkNode::Send: No destination set (NULL). Package dropped."},
        {true, true, nullptr},
    };
    for (const Case& c : cases) {
        OutputCapture output;
        RecordingTraceHandler trace;
        TestNode node(L"Node", nullptr, &trace);
        TopStreamPtr data = MakePackage();
        if (c.toDestination)
            node.Send(nullptr, data, kNever, c.quiet, 1);
        else
            node.Send(data, kNever, c.quiet, 1);
        if (c.text == nullptr) {
            EXPECT_EQ(trace.EnabledCalls(), 0u);
            EXPECT_TRUE(output.Lines().empty());
        } else {
            ASSERT_EQ(trace.Count(), 1u);
            EXPECT_EQ(trace.Traces()[0].text, c.text);
            EXPECT_EQ(trace.Traces()[0].level, 2u);
            EXPECT_EQ(trace.Traces()[0].kind, 0);
        }
    }
}

TEST(NetworkNode, MissingQueuesAreWarnedAboutAndTheOperationGoesOn) {
    OutputCapture output;
    TestNode target(L"Target");
    // Without a queue thread the target takes a package inside the sender's call, which is why the
    // count of 2 further down is checked without waiting.
    target.ActivateQueue(false);
    TestNode node(L"Sender", target.GetNetwork(), nullptr);
    TopStreamPtr data = MakePackage();

    node.Send(data, kNever, false, 1);
    EXPECT_TRUE(
        output.Contains("OrvStack::NetworkNode::Send(TopStreamPtr& DWORD bool), Sender m_receive_queue is NULL\r\n"));
    node.Send(target.GetNetwork(), data, kNever, false, 2);
    EXPECT_TRUE(output.Contains(
        "OrvStack::NetworkNode::Send(NetworkQueuePtr TopStreamPtr& DWORD bool), Sender m_receive_queue is NULL\r\n"));
    ASSERT_EQ(target.Count(), 2u);
    // The package still arrives, but with an empty source, since the sender had no receive queue
    // to name.
    EXPECT_FALSE(target.Deliveries()[0].source);

    EXPECT_FALSE(node.GetNetwork());
    // The message contains an address that differs from run to run, so the text before and after
    // it is matched separately.
    EXPECT_TRUE(output.Contains("OrvStack::NetworkNode::GetNetwork, 0x"));
    EXPECT_TRUE(output.Contains(" (Sender), Fail!(m_receive_queue==NULL)!\r\n"));

    TestNode lonely(L"Lonely");
    lonely.SendQueueStateChange(true);
    EXPECT_TRUE(output.Contains("OrvStack::NetworkNode::SendQueueStateChange, Lonely m_send_queue is NULL\r\n"));

    // An unqueued target registers an empty source at once.
    node.SendQueueStateChange(true);
    EXPECT_TRUE(output.Contains("OrvStack::NetworkNode::SendQueueStateChange, Sender m_receive_queue is NULL\r\n"));
    EXPECT_TRUE(target.WaitForHandlerCalls(1, 0));
}

TEST(NetworkNode, DeactivateWithoutQueueDoesNothing) {
    OutputCapture output;
    TestNode target(L"Target");
    target.ActivateQueue(false);
    TestNode node(L"Node", target.GetNetwork(), nullptr);
    node.DeactivateQueue();
    EXPECT_TRUE(output.Lines().empty());
    // No waiting time is needed: an announcement to this unqueued target would have been handled
    // before DeactivateQueue returned.
    EXPECT_FALSE(target.WaitForHandlerCalls(1, 0));
}

TEST(NetworkNode, DestroyingANodeWithAnEnabledQueueWarns) {
    OutputCapture output;
    NetworkQueuePtr kept;
    {
        TestNode node(L"Leaky");
        // Turns off the test node's own clean-up, so that the base destructor meets a queue that
        // is still enabled.
        node.m_deactivate_on_destruction = false;
        node.ActivateQueue(true);
        // This reference keeps the queue alive beyond the node, as a registered neighbour would.
        kept = node.GetNetwork();
    }
    EXPECT_TRUE(output.Contains(
        "OrvStack::NetworkNode::~NetworkNode WARNING - receive queue is not disabled! (Node: Leaky, Owner: Leaky\r\n"));
    // The queue a neighbour still holds no longer delivers to the node that is gone.
    EXPECT_FALSE(kept->IsEnabled());
    kept->Send(MakePackage(), nullptr, kNever, 1);
    EXPECT_TRUE(output.Contains("(Leaky), inactive queue! discarding data from (NULL)!"));
}

TEST(NetworkNode, RegisterAndDeregisterCheckTheCurrentQueue) {
    TestNode node(L"Node");
    TestNode a(L"A");
    TestNode b(L"B");
    a.ActivateQueue(false);
    b.ActivateQueue(false);
    // Called directly and not by a queued command, so the exceptions reach the test itself.
    node.Register(a.GetNetwork());
    try {
        node.Register(b.GetNetwork());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "NetworkNode::Register() when already registered.");
    }
    try {
        node.Deregister(b.GetNetwork());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "NetworkNode::Deregister() unregistered network.");
    }
    // An empty pointer is no wildcard: it is refused here because the queue of a is registered.
    EXPECT_THROW(node.Deregister(nullptr), std::runtime_error);
    node.Deregister(a.GetNetwork());
    EXPECT_FALSE(node.GetSendQueue());
    node.Deregister(nullptr);  // an empty pointer matches an empty registration
}

// Sends from one thread while another registers, deregisters and replaces the target's
// queue: every send works on queues that stay alive, and each package reaches the target
// at most once (run under TSan and ASan as well).
TEST(NetworkNode, SendsRaceRegistrationAndQueueReplacement) {
    TestNode sender(L"Sender");
    TestNode target(L"Target");
    sender.ActivateQueue(false);
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; i < kRounds; ++i) {
            target.ActivateQueue(false);  // the old queue goes with its last holder
            NetworkQueuePtr q = target.GetNetwork();
            sender.Register(q);
            // Gives up the local reference, so that after the deregister and the next replacement
            // only a send in progress may still be holding the old queue.
            q.reset();
            sender.Deregister(sender.GetSendQueue());
        }
        // Set after the last deregister, so the sender ends with no send queue.
        done = true;
    });
    int sent = 0;
    while (!done.load()) {
        TopStreamPtr p = MakePackage();
        sender.Send(p, kNever, true, 7);
        ++sent;
    }
    registrar.join();
    // Only an upper bound can hold: sends that fall between a deregister and the next register are
    // dropped, quietly here, and their number depends on timing.
    EXPECT_LE(target.Count(), static_cast<size_t>(sent));
    EXPECT_FALSE(sender.GetSendQueue());
}

}  // namespace
