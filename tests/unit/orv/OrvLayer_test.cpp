#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvTestLink.h"
#include "orv/OrvLayer.h"
#include "platform/OwnedHandle.h"
#include "platform/Threads.h"
#include "runtime/TimerService.h"
#include "serialization/TString.h"
#include "support/OutputCapture.h"

using namespace OrvStack;
using orvtest::FiBytes;
using orvtest::MakeAck;
using orvtest::MakePacket;
using orvtest::TestLink;

namespace {

// The address most tests have the acknowledgement assign; packets sent up carry it as their
// destination.
constexpr uint16_t kClient = 16;

// An FI layer object as the ORV layer sees it.
class FakeUser : public IOrvLayerUser {
public:
    // Holds a copy of the header and the stream's read position at the moment of delivery, so that
    // both can be checked after Receive has returned.
    struct Delivery {
        OrvProtocol::OrvHeader header;
        uint32_t position = 0;
    };
    struct TraceLine {
        std::string text;
        uint32_t level;
        uint16_t kind;
    };

    // client is a made-up number used as an identity. This class compares it and hands it out but
    // does not follow it, and two users with the same number stand for one client callback.
    explicit FakeUser(uintptr_t client = 0) : m_client(reinterpret_cast<FiLayerCallback*>(client)) {}

    uint32_t Receive(OrvProtocol::OrvHeader* header, TopStreamPtr& packet) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_deliveries.push_back({*header, packet->GetPos()});
        }
        m_changed.notify_all();
        return 1;
    }
    void Connected() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_connected;
        m_changed.notify_all();
    }
    void Disconnected() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_disconnected;
        m_changed.notify_all();
    }
    void Trace(const std::string& text, uint32_t level, uint16_t kind) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_traces.push_back({text, level, kind});
    }
    // Takes a response on the caller's thread while m_takes_responses is set.
    bool TryCompleteRequest(const OrvProtocol::OrvHeader&, TopStreamPtr&, CompletedRequest*) override {
        // The answer false leaves the response with the layer, which then has to deliver it
        // through Receive.
        if (!m_takes_responses.load()) return false;
        std::lock_guard<std::mutex> g(m_lock);
        // The thread id lets a test tell a response taken directly on the sender's thread from one
        // handled by another thread.
        m_completed_on.push_back(platform::currentThreadId());
        return true;
    }
    std::vector<uint32_t> CompletedOn() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_completed_on;
    }
    std::atomic<bool> m_takes_responses{false};
    // Lets the layer find connections that report to the same client callback as the base object,
    // so that it is not told twice.
    bool UsesClientCallback(FiLayerCallback* callback) override { return callback == m_client; }
    FiLayerCallback* GetClientCallback() override { return m_client; }

    // Waits until at least n deliveries have come since the object was made, and gives false on a
    // time-out. Nothing resets the count, so a second event needs n = 2. The two waits below work
    // in the same way.
    bool WaitDeliveries(size_t n, unsigned timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_deliveries.size() >= n; });
    }
    bool WaitConnected(int n, unsigned timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_connected >= n; });
    }
    bool WaitDisconnected(int n, unsigned timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_disconnected >= n; });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_deliveries;
    }
    int ConnectedCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_connected;
    }
    int DisconnectedCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_disconnected;
    }
    // Returns a copy, so that callers can go through it while the layer keeps adding traces.
    std::vector<TraceLine> Traces() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_traces;
    }
    // The traces containing part.
    std::vector<TraceLine> TracesWith(const std::string& part) {
        std::vector<TraceLine> found;
        for (const TraceLine& t : Traces())
            if (t.text.find(part) != std::string::npos) found.push_back(t);
        return found;
    }
    void ClearTraces() {
        std::lock_guard<std::mutex> g(m_lock);
        m_traces.clear();
    }

private:
    FiLayerCallback* const m_client;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    std::vector<uint32_t> m_completed_on;
    std::vector<TraceLine> m_traces;
    int m_connected = 0;
    int m_disconnected = 0;
};

// An active layer with a link below it that has announced itself (and so has been sent
// the first AddToRouterTable).
struct Stack {
    OrvLayer layer{0};
    // Connection entries hold their users by weak reference.
    std::shared_ptr<FakeUser> userRef = std::make_shared<FakeUser>(0x100);
    FakeUser& user = *userRef;
    std::unique_ptr<TestLink> link;

    // With queuedLink false the link takes packets on the thread that sends them. The callback is
    // set before the layer starts and the link comes up, so that the user sees events from the
    // first on.
    explicit Stack(bool queuedLink = true) {
        EXPECT_TRUE(layer.SetCallback(&user));
        layer.Activate();
        link = std::make_unique<TestLink>(layer.GetNetwork(), queuedLink);
        link->Up();
        EXPECT_TRUE(link->WaitCount(1, 2000));
    }
    // The link goes first because it was built on the layer's queue. The layer is stopped here,
    // while the user it reports to still exists; the members are destroyed after this body.
    ~Stack() {
        link.reset();
        layer.Deactivate();
    }
    void Acknowledge(uint16_t address, uint8_t version = 1) {
        // Read before the acknowledgement goes up; read afterwards, the count might already
        // include the new call and the wait would time out.
        const int before = user.ConnectedCount();
        link->SendUp(MakeAck(version, address));
        EXPECT_TRUE(user.WaitConnected(before + 1));
    }
    // Writes the FI bytes where the layer's stream stands. The 8 bytes of FiBytes(1, 1, 7, 5)
    // later leave as a 22-byte packet, with the header in the first 14.
    TopStreamPtr Payload(const std::vector<uint8_t>& bytes) {
        TopStreamPtr p = layer.GetStream();
        p->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return p;
    }
};

// A string built with an explicit length keeps embedded zero bytes, so comparing two of them
// checks both size and content.
std::string Bytes(const TopStream& p) {
    return std::string(reinterpret_cast<const char*>(p.GetBuffer()), p.GetUsedSize());
}

}  // namespace

TEST(OrvLayer, RegistersUntilAcknowledgedAndTakesVersionFromTheAcknowledgement) {
    Stack s;
    EXPECT_EQ(s.layer.GetLocalAddress(), 0);
    const uint8_t expected[18] = {0x01, 0x01, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
    ASSERT_TRUE(s.link->WaitCount(2, 3500));  // no answer: sent again
    const auto first = s.link->Arrivals();
    ASSERT_GE(first.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(Bytes(*first[i].packet), std::string(reinterpret_cast<const char*>(expected), 18));
    // Unsigned subtraction stays right even if the tick counter wraps between the two arrivals.
    // The bounds allow a slightly early timer and a busy machine.
    const uint32_t gap = first[1].tick - first[0].tick;
    EXPECT_GE(gap, 1950u);
    EXPECT_LE(gap, 4000u);
    EXPECT_FALSE(s.user.TracesWith("Resending AddToRouterTable after previous request timed out").empty());

    // The acknowledgement's version byte 0x10 makes the protocol version 0 (checksum
    // method 0 from now on) and gives the address.
    s.Acknowledge(0x0123, 0x10);
    EXPECT_EQ(s.layer.GetLocalAddress(), 0x0123);
    EXPECT_EQ(s.layer.GetProtocolVersion(), 0);
    EXPECT_EQ(s.user.ConnectedCount(), 1);
    // 291 is 0x0123 in decimal.
    EXPECT_EQ(s.user.TracesWith("OrvStack::OrvLayer::HandleRouterMessageAdded to router [291], call back Connected().")
                  .size(),
              1u);

    s.layer.Connect(5, s.userRef, true);
    // Drops the registration requests, so the counts below start with the packet sent next.
    s.link->Clear();
    s.layer.Send(5, s.Payload(FiBytes(1, 1, 7, 5)), 1000, 0);
    ASSERT_TRUE(s.link->WaitCount(1, 1000));
    const TopStreamPtr sent = s.link->Last();
    // Version 0, to 5, from 0x0123, size 0x16 = 22, counter 1. The checksum covers the payload
    // alone under method 0: 1 + 1 + 7 + 5 = 14 = 0x0E.
    const uint8_t packet[22] = {0x00, 0x00, 0x05, 0x00, 0x23, 0x01, 0x16, 0x00, 0x01, 0x00, 0x0E,
                                0x00, 0x00, 0x00, 0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(*sent), std::string(reinterpret_cast<const char*>(packet), 22));

    // Acknowledged: no further AddToRouterTable.
    EXPECT_FALSE(s.link->WaitCount(2, 2300));
}

TEST(OrvLayer, RouterMessagesOtherThanAcknowledgementChangeNothing) {
    Stack s(false);
    s.link->SendUp(MakeAck(1, 0x0123, 3));
    s.link->SendUp(MakePacket(1, 0, kClient, 0, 0, FiBytes(1, 3, 1)));  // something to wait for
    // The ordinary packet went up after the router message, so once it is delivered the router
    // message has been dealt with and the checks below do not come too early.
    ASSERT_TRUE(s.user.WaitDeliveries(1));
    EXPECT_EQ(s.layer.GetLocalAddress(), 0);
    EXPECT_EQ(s.user.ConnectedCount(), 0);
}

TEST(OrvLayer, ConnectedAndDisconnectedReachEachClientCallbackOnce) {
    Stack s;
    const auto otherRef = std::make_shared<FakeUser>(0x200);  // reports to another client callback
    const auto sameRef = std::make_shared<FakeUser>(0x100);   // reports to the base object's client callback
    FakeUser& other = *otherRef;
    FakeUser& same = *sameRef;
    s.layer.Connect(5, otherRef, true);
    s.layer.Connect(6, sameRef, true);
    s.Acknowledge(0x0123);
    EXPECT_EQ(s.user.ConnectedCount(), 1);
    ASSERT_TRUE(other.WaitConnected(1));  // the connections are told after the base object
    // Its client callback 0x100 has already heard through the base object.
    EXPECT_EQ(same.ConnectedCount(), 0);

    // A queue that is not the link's changes nothing.
    s.layer.Deregister(std::make_shared<NetworkQueue>(L"Other", s.link.get(), false, nullptr, 0));
    EXPECT_EQ(s.layer.GetLocalAddress(), 0x0123);

    s.link->Down();
    ASSERT_TRUE(s.user.WaitDisconnected(1));
    EXPECT_EQ(other.DisconnectedCount(), 1);
    EXPECT_EQ(same.DisconnectedCount(), 0);
    EXPECT_EQ(s.layer.GetLocalAddress(), 0);
    // The users are declared after the stack and so go before it; their entries are taken off the
    // layer first.
    s.layer.Disconnect(5);
    s.layer.Disconnect(6);
}

namespace {

// A user that is let go while it is told Connected, and that takes its address off the
// layer as it goes, as an FI layer object does.
class VanishingUser : public FakeUser {
public:
    // holder is the shared pointer that owns this very object. It is kept by reference, so that
    // Connected can let go of it from inside.
    VanishingUser(OrvLayer& layer, uint16_t address, std::shared_ptr<VanishingUser>& holder)
        : FakeUser(0x200), m_layer(layer), m_address(address), m_holder(holder) {}
    // Runs on whatever thread drops the last reference, so the layer has to put up with a
    // Disconnect that comes out of its own round of Connected calls.
    ~VanishingUser() override { m_layer.Disconnect(m_address, this); }
    void Connected() override {
        FakeUser::Connected();
        // Comes last: it may drop the final reference, after which no member may be touched.
        m_holder.reset();
    }

private:
    OrvLayer& m_layer;
    const uint16_t m_address;
    std::shared_ptr<VanishingUser>& m_holder;
};

}  // namespace

TEST(OrvLayer, UserLetGoWhileToldConnectedGoesOnceTheOthersAreTold) {
    Stack s;
    std::shared_ptr<VanishingUser> vanishing;
    // The constructor merely binds a reference to the still empty pointer, which is filled when
    // the new object is assigned to it.
    vanishing = std::make_shared<VanishingUser>(s.layer, 5, vanishing);
    // Watches the object without keeping it alive.
    const std::weak_ptr<VanishingUser> gone = vanishing;
    // Shares the number 0x200 with the vanishing user and must still be told; the user passed over
    // in the test above shared the base object's 0x100.
    const auto next = std::make_shared<FakeUser>(0x200);
    s.layer.Connect(5, vanishing, true);
    s.layer.Connect(6, next, true);
    s.Acknowledge(0x0123);
    ASSERT_TRUE(next->WaitConnected(1));
    // Once a later packet is through, the acknowledgement is done with.
    s.link->SendUp(MakePacket(1, 0, kClient, 9, 0, FiBytes(1, 3, 1)));
    ASSERT_TRUE(s.user.WaitDeliveries(1));
    // Shows that the layer kept no owning reference once its calls were done. The entry for
    // address 5 must have gone with the user, while 6 stays.
    EXPECT_TRUE(gone.expired());
    ConnectionEntry entry;
    EXPECT_FALSE(s.layer.GetConnectionEntry(5, entry));
    EXPECT_TRUE(s.layer.GetConnectionEntry(6, entry));
    s.layer.Disconnect(6);
}

TEST(OrvLayer, NumberedSendsCountFromOneAndSkipZero) {
    Stack s(false);
    s.Acknowledge(kClient);  // no AddToRouterTable comes in between
    s.layer.Connect(5, s.userRef, true);
    // Keeps the link from storing 65536 packets; the responder notes their counters instead.
    s.link->KeepArrivals(false);
    std::vector<uint16_t> counters;
    // Runs on this thread because the link is not queued, so the vector needs no lock.
    s.link->SetResponder([&](const TopStream& p) { counters.push_back(orvtest::HeaderOf(p).counter); });
    const auto payload = FiBytes(1, 3, 1);
    for (uint32_t i = 0; i < 65536; ++i) s.layer.Send(5, s.Payload(payload), 1000, 0);
    // The responder refers to a local that is destroyed before the stack, so it has to be taken
    // off first.
    s.link->SetResponder(nullptr);
    ASSERT_EQ(counters.size(), 65536u);
    EXPECT_EQ(counters[0], 1);
    EXPECT_EQ(counters[1], 2);
    EXPECT_EQ(counters[65534], 65535);
    // After 65535 the 16-bit counter would become 0, which marks an unnumbered packet, so it goes
    // on with 1.
    EXPECT_EQ(counters[65535], 1);
}

TEST(OrvLayer, SendsFromManyThreadsLeaveInCounterOrder) {
    // Each sender takes its counter under the state lock and then waits for its turn; the
    // other end reports a counter that goes backwards as an old package.
    Stack s(false);
    s.Acknowledge(kClient);
    s.layer.Connect(5, s.userRef, true);
    s.link->KeepArrivals(false);
    std::mutex lock;
    std::vector<uint16_t> counters;
    s.link->SetResponder([&](const TopStream& p) {
        std::lock_guard<std::mutex> g(lock);
        counters.push_back(orvtest::HeaderOf(p).counter);
    });
    const auto payload = FiBytes(1, 3, 1);
    // 8 * 2000 = 16000 sends stay below 65535, so the counter does not wrap and the comparison
    // with i + 1 below holds.
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) s.layer.Send(5, s.Payload(payload), 1000, 0);
        });
    for (auto& t : threads) t.join();
    s.link->SetResponder(nullptr);
    ASSERT_EQ(counters.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < counters.size(); ++i) ASSERT_EQ(counters[i], i + 1) << "at " << i;
}

TEST(OrvLayer, ASenderWhoseTurnDoesNotComeGivesUpAndTheOnesAfterItGoOn) {
    Stack s(false);  // the link takes packets on the sending thread
    s.Acknowledge(kClient);
    s.layer.Connect(5, s.userRef, true);
    // Manual reset keeps the event set, so it does not matter whether the waiter or the setter
    // comes first.
    platform::Event letGo(platform::EventReset::Manual, false);
    platform::Event holding(platform::EventReset::Manual, false);
    std::mutex lock;
    std::vector<uint16_t> counters;
    s.link->SetResponder([&](const TopStream& p) {
        const uint16_t counter = orvtest::HeaderOf(p).counter;
        {
            std::lock_guard<std::mutex> g(lock);
            counters.push_back(counter);
        }
        // Blocks the first sender inside the link, where it still holds its turn. The limit on the
        // wait ends the test even if letGo is not reached.
        if (counter == 1) {
            holding.Set();
            letGo.Wait(10000);
        }
    });
    const auto payload = FiBytes(1, 3, 1);
    std::thread first([&] { s.layer.Send(5, s.Payload(payload), 10000, 0); });  // held in its send
    // Makes sure that the first send has taken counter 1 before the second one asks for its own.
    ASSERT_EQ(holding.Wait(5000), platform::kWaitObject0);
    testsupport::OutputCapture output;
    // Back while the first still holds its turn: it gives up after its 100 ms.
    s.layer.Send(5, s.Payload(payload), 100, 0);
    EXPECT_TRUE(output.Contains("send held back beyond the packet's time-out, packet dropped"));
    // Behind the turn given up: it goes once the first is done.
    std::thread third([&] { s.layer.Send(5, s.Payload(payload), 10000, 0); });
    // Gives the third sender time to take counter 3 and line up behind the turn that was given up,
    // before the first is released.
    platform::sleepMs(20);
    letGo.Set();
    first.join();
    third.join();
    s.link->SetResponder(nullptr);
    // The given-up packet never left; the one after it did, with its own counter.
    EXPECT_EQ(counters, (std::vector<uint16_t>{1, 3}));
}

TEST(OrvLayer, SendRefusesUnconnectedAddressesAndShortPackets) {
    Stack s(false);
    s.Acknowledge(kClient);
    s.link->Clear();
    s.layer.Send(0x1A2B, s.Payload(FiBytes(1, 1, 7)), 1000, 0);
    // The refusal is immediate and no counter is used: numbers belong to a connection, and this
    // address has none.
    EXPECT_EQ(s.link->Count(), 0u);
    const auto reports = s.user.TracesWith("OrvStack::OrvLayer::Send: address 1a2b not connected!\n");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, 16u);
    EXPECT_EQ(reports[0].kind, 1);

    s.layer.Connect(5, s.userRef, true);
    // The capacity of 64 does not matter; the 10 bytes in use do not even cover the 14-byte
    // header.
    auto tooShort = std::make_shared<TopStream>(64);
    tooShort->Write("0123456789", 10);
    try {
        s.layer.Send(5, tooShort, 1000, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OrvLayer::Send() message too short.");
    }
    try {
        // SendTo needs no connection, as the send to address 9 below shows, but it makes the same
        // length check with a text of its own.
        s.layer.SendTo(5, tooShort, 1000, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OrvLayer::SendTo() message too short!");
    }
    // The refused packet used up counter 1.
    s.layer.Send(5, s.Payload(FiBytes(1, 1, 7)), 1000, 0);
    ASSERT_EQ(s.link->Count(), 1u);
    EXPECT_EQ(orvtest::HeaderOf(*s.link->Last()).counter, 2);

    // Unnumbered, with the flags in the version byte (1 | 4: method 5, no checksum).
    s.layer.SendTo(9, s.Payload(FiBytes(1, 3, 1)), 1000, 4);
    const OrvProtocol::OrvHeader h = orvtest::HeaderOf(*s.link->Last());
    EXPECT_EQ(h.counter, 0);
    EXPECT_EQ(h.to, 9);
    EXPECT_EQ(h.version, 5);
    EXPECT_EQ(h.checksum, 0u);
}

// Sees every packet while `wants` is set, like the client with a host raw callback.
class WatchingRaw : public RawCallback {
public:
    // Counts calls that come from the layer's threads, hence the atomic. wants is a plain bool
    // because the test sets it before registering the callback and leaves it alone afterwards.
    void RawReceived(const NetworkQueuePtr&, const TopStreamPtr&) override { ++seen; }
    void RawSending(const NetworkQueuePtr&, const TopStreamPtr&) override {}
    bool WantsReceived() const override { return wants; }
    std::atomic<int> seen{0};
    bool wants = false;
};

TEST(OrvLayer, AWaitedResponseGoesStraightToItsRequestOnlyWhenNothingElseMustSeeIt) {
    struct Case {
        const char* name;
        uint8_t messageType;  // FI: 2 response, 3 event
        uint16_t counter;     // the connection expects 1
        bool userTakes;       // a request waits for it
        bool rawWants;
        bool direct;  // taken on the sending (link's) thread
    } cases[] = {
        {"response", 2, 1, true, false, true},
        {"unnumbered response", 2, 0, true, false, true},
        {"event", 3, 1, true, false, false},
        {"nobody waits", 2, 1, false, false, false},
        {"counter out of order", 2, 7, true, false, false},
        {"raw callback watching", 2, 1, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hand-off is taken only while the queue thread has nothing in hand; just after
        // the acknowledgement it may still be finishing that, so a direct case may take a
        // few tries (a layer that never hands off fails them all).
        for (int attempt = 0;; ++attempt) {
            Stack s(false);
            s.Acknowledge(kClient);
            s.layer.Connect(5, s.userRef, true);
            WatchingRaw raw;
            raw.wants = c.rawWants;
            ASSERT_TRUE(s.layer.SetRawCallback(&raw));
            s.user.m_takes_responses = c.userTakes;
            const size_t before = s.user.Deliveries().size();
            s.link->SendUp(MakePacket(1, 0, kClient, 5, c.counter, FiBytes(1, c.messageType, 3)));
            const std::vector<uint32_t> completed = s.user.CompletedOn();
            if (c.direct && completed.empty() && attempt < 20) {
                EXPECT_TRUE(s.user.WaitDeliveries(before + 1));
                s.layer.SetRawCallback(nullptr);
                continue;
            }
            if (c.direct) {
                ASSERT_EQ(completed.size(), 1u);
                EXPECT_EQ(completed[0], platform::currentThreadId());
            } else {
                // Delivered on the receive-queue thread as always.
                EXPECT_TRUE(s.user.WaitDeliveries(before + 1));
            }
            EXPECT_EQ(raw.seen.load(), c.direct ? 0 : 1);
            s.layer.SetRawCallback(nullptr);
            break;
        }
    }
}

TEST(OrvLayer, ReceivedCountersAreCheckedReportedAndDeliveredAnyway) {
    Stack s;
    s.layer.Connect(5, s.userRef, true);
    // The rows build on each other, each starting from the expectation the last one left. After 1
    // and 2 the layer expects 3, so 5 means lost packets and moves it to 6. Then 2 lies behind 6
    // and is old, which sets it back to 3. An unnumbered 0 leaves it at 3, and 65535 is ahead
    // again, with 1 as its successor because 0 is skipped.
    struct Case {
        uint16_t counter;
        uint16_t expectedAfter;
        const char* report;  // null: none
    } cases[] = {
        {1, 2, nullptr},
        {2, 3, nullptr},
        {5, 6, " received ORV packet with wrong counter (lost package(s)): 5 expected: 3 from: 5 to: 16"},
        {2, 3, " received ORV packet with wrong counter (got old package): 2 expected: 6 from: 5 to: 16"},
        {0, 3, nullptr},
        {65535, 1, " received ORV packet with wrong counter (lost package(s)): 65535 expected: 3 from: 5 to: 16"},
        {1, 2, nullptr},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        // Leaves the reports of this row alone in the list, so that exactly one can be asked for.
        s.user.ClearTraces();
        s.link->SendUp(MakePacket(1, 0, kClient, 5, c.counter, FiBytes(1, 3, 1)));
        ASSERT_TRUE(s.user.WaitDeliveries(++delivered)) << c.counter;
        ConnectionEntry entry;
        // Read after the delivery, by which time the counter must have moved on.
        ASSERT_TRUE(s.layer.GetConnectionEntry(5, entry));
        EXPECT_EQ(entry.expected_counter, c.expectedAfter) << c.counter;
        const auto reports = s.user.TracesWith("received ORV packet with wrong counter");
        if (c.report == nullptr) {
            EXPECT_TRUE(reports.empty()) << c.counter;
        } else {
            ASSERT_EQ(reports.size(), 1u) << c.counter;
            EXPECT_EQ(reports[0].text, OrvProcessNameA() + "::OrvStack::OrvLayer::HandleOrvMessage" + c.report);
            EXPECT_EQ(reports[0].level, 2u);
            EXPECT_EQ(reports[0].kind, 2);
        }
    }
    // The user gets the packet with the read position just behind the header, ready to parse the
    // FI part.
    EXPECT_EQ(s.user.Deliveries().back().position, 14u);

    // A new Connect with resetCounter starts the expected counter again.
    s.layer.Connect(5, s.userRef, true);
    ConnectionEntry entry;
    ASSERT_TRUE(s.layer.GetConnectionEntry(5, entry));
    EXPECT_EQ(entry.expected_counter, 1);
    s.layer.Disconnect(5);
}

TEST(OrvLayer, BadChecksumsAreDroppedAndZeroChecksumsAccepted) {
    Stack s;
    s.layer.Connect(5, s.userRef, true);
    TopStreamPtr bad = MakePacket(1, 0, kClient, 5, 1, FiBytes(1, 3, 1));
    // Byte 20 is the seventh payload byte; changing its lowest bit moves the sum by one while the
    // checksum in the header stays.
    bad->GetBuffer()[20] ^= 0x01;
    s.link->SendUp(bad);
    // Version 0x81 is method 1 with the silent flag, so this packet is checked in the same way but
    // dropped without a trace.
    TopStreamPtr silentBad = MakePacket(0x81, 0, kClient, 5, 1, FiBytes(1, 3, 1));
    silentBad->GetBuffer()[20] ^= 0x01;
    s.link->SendUp(silentBad);
    s.link->SendUp(MakePacket(1, 0, kClient, 5, 1, FiBytes(1, 3, 9), false));
    ASSERT_TRUE(s.user.WaitDeliveries(1));
    // The good packet was sent last, so a wrongly accepted one would already be in the list or
    // turn up within this short wait.
    EXPECT_FALSE(s.user.WaitDeliveries(2, 100));
    const auto reports = s.user.TracesWith("OrvStack::OrvLayer::Receive: orv checksum error!\n");
    ASSERT_EQ(reports.size(), 1u);  // the silent one is not reported
    EXPECT_EQ(reports[0].kind, 3);
}

TEST(OrvLayer, UnknownSendersAreAnsweredOnlyForNumberedRequests) {
    Stack s(false);
    s.Acknowledge(kClient);
    s.link->Clear();

    // A numbered request: refused with the default error response.
    s.link->SendUp(MakePacket(1, 0, kClient, 9, 7, FiBytes(3, 1, 42, 5, 2)));
    ASSERT_TRUE(s.link->WaitCount(1, 2000));
    // A copy, so that moving the read position below leaves the recorded packet as it is.
    TopStream reply(*s.link->Last());
    const OrvProtocol::OrvHeader h = orvtest::HeaderOf(reply);
    EXPECT_EQ(h.to, 9);
    EXPECT_EQ(h.from, kClient);
    EXPECT_EQ(h.counter, 7);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.size, reply.GetUsedSize());
    EXPECT_TRUE(OrvProtocol::VerifyChecksum(h, reply));
    // Repeats the request's 3, 42, 5 and 2, with the message type changed from 1 to 2 for a
    // response.
    const auto fi = FiBytes(3, 2, 42, 5, 2, 5, 0);
    EXPECT_EQ(std::memcmp(reply.GetBuffer() + 14, fi.data(), 8), 0);
    // The error details start behind the 14 header bytes and these 8 FI bytes.
    reply.SetPos(22);
    EXPECT_EQ(reply.ReadUInt8(), 15);
    TStringA text;
    text.ParseBinaryStream(reply);
    EXPECT_EQ(text, "Unidentified client, access denied");
    EXPECT_FALSE(s.user.TracesWith("received numbered ORV packet from 9 without connection!\n").empty());

    // A numbered event: no reply; an unnumbered packet: delivered to the FI callback.
    s.link->SendUp(MakePacket(1, 0, kClient, 9, 8, FiBytes(3, 3, 42)));
    s.link->SendUp(MakePacket(1, 0, kClient, 9, 0, FiBytes(3, 3, 43)));
    ASSERT_TRUE(s.user.WaitDeliveries(1));
    EXPECT_EQ(s.user.Deliveries()[0].header.from, 9);
    // Still the one refusal from before. The unnumbered packet went up after the event, so its
    // delivery shows that the event has been handled without a reply.
    EXPECT_EQ(s.link->Count(), 1u);
}

TEST(OrvLayer, SecondCallbackIsRefused) {
    testsupport::OutputCapture capture;
    OrvLayer layer(0);
    FakeUser a, b;
    EXPECT_TRUE(layer.SetCallback(&a));
    EXPECT_FALSE(layer.SetCallback(&b));
    EXPECT_TRUE(capture.Contains("OrvStack::OrvLayer::SetCallback, A FI callback is already registered!\r\n"));
    // Passing null frees the place, after which another callback is accepted.
    EXPECT_TRUE(layer.SetCallback(nullptr));
    EXPECT_TRUE(layer.SetCallback(&b));
}

TEST(OrvLayer, IsActivatedOnce) {
    OrvLayer layer(0);
    EXPECT_EQ(layer.Activate(), 1u);
    const NetworkQueuePtr queue = layer.GetNetwork();
    EXPECT_EQ(layer.Activate(), runtime::WorkerThread::kAlreadyExists);
    EXPECT_EQ(layer.GetNetwork(), queue);
    layer.Deactivate();
    EXPECT_FALSE(layer.IsActive());
    EXPECT_EQ(layer.Activate(), runtime::WorkerThread::kAlreadyExists);
    EXPECT_FALSE(layer.IsActive());
}

TEST(OrvLayer, RetryIsSkippedWhileTheLinkQueueHoldsBackAndHoldsUpNoTimer) {
    OrvLayer layer(0);
    FakeUser user;
    ASSERT_TRUE(layer.SetCallback(&user));
    layer.Activate();
    TestLink link(layer.GetNetwork());
    // The link's queue thread stops in its first delivery until it is let go.
    platform::Event letGo(platform::EventReset::Manual, false);
    link.SetResponder([&](const TopStream&) { letGo.Wait(10000); });
    link.Up();
    ASSERT_TRUE(link.WaitCount(1, 2000));  // the first request, held in its delivery
    const uint32_t first = link.Arrivals()[0].tick;
    // One package beyond the FIFO's capacity: from now on the queue holds producers back.
    constexpr int kFill = 129;
    for (int i = 0; i < kFill; ++i)
        link.GetNetwork()->Send(MakePacket(1, 0, 1, 2, 0, FiBytes(1, 3, 1)), nullptr, 0xFFFFFFFFu, 0);

    // An entry due just after the retry runs on time: the retry did not wait for room.
    platform::Event ran(platform::EventReset::Manual, false);
    std::atomic<uint32_t> ranAt{0};
    runtime::TimerEntry marker([&] {
        ranAt = platform::tickCount();
        ran.Set();
    });
    // If the retry waited for room in the link's queue, it would hold up the timer thread and this
    // entry, due 200 ms later, would run late.
    const uint32_t due = first + OrvLayer::kRegistrationRetryMs + 200;
    marker.ScheduleAt(due);
    const bool onTime = ran.Wait(4000) == platform::kWaitObject0;
    // Released before the assertion, so that a failure does not leave the link's thread held in
    // the responder.
    letGo.Set();
    ASSERT_TRUE(onTime);
    // Unsigned, so running before the due time would give a huge difference and fail as well.
    EXPECT_LT(ranAt.load() - due, 1000u);
    EXPECT_FALSE(user.TracesWith("Resending AddToRouterTable after previous request timed out").empty());

    // The skipped request was not queued behind the backlog.
    ASSERT_TRUE(link.WaitCount(1 + kFill, 2000));
    size_t requests = 0;
    for (const auto& a : link.Arrivals()) requests += orvtest::IsAddToRouterTable(*a.packet) ? 1 : 0;
    EXPECT_EQ(requests, 1u);
    layer.Deactivate();
}
