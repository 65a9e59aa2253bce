#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/FiTestSupport.h"
#include "fi/FiLayer.h"
#include "fi/RequestKey.h"
#include "platform/Clock.h"
#include "support/RecordingTraceHandler.h"
#include "unit/orv/OrvTestLink.h"

using namespace OrvStack;
using fitest::Call;
using fitest::ErrorOf;
using fitest::Outcome;
using fitest::RecordingClient;
using fitest::Request;
using orvtest::FiBytes;
using orvtest::MakeAck;
using orvtest::MakePacket;
using orvtest::TestLink;

namespace {

// Both addresses also appear as plain numbers in expected texts and keys ("TO=5 FROM=16",
// 0x141c0005), so changing one here means changing those as well.
constexpr uint16_t kClient = 16;
constexpr uint16_t kDevice = 5;

// The instrument's answer to a request packet: addresses swapped, a Response with the
// request's ids, the body echoed.
TopStreamPtr ResponseTo(const TopStream& request, uint16_t counter, uint8_t result = 0) {
    const OrvProtocol::OrvHeader h = orvtest::HeaderOf(request);
    // Cuts off the 14-byte address header, so the payload starts with the FI header: index 1 is
    // the message type, 6 the result and 7 the offset. What follows index 7 is the body and stays
    // as sent.
    std::vector<uint8_t> payload(request.GetBuffer() + 14, request.GetBuffer() + request.GetUsedSize());
    payload[1] = 2;
    payload[6] = result;
    payload[7] = 0;
    return MakePacket(1, 0, h.from, h.to, counter, payload);
}

// The size check has to come first: 22 bytes are the 14-byte address header plus the 8-byte FI
// header, so bytes 1 and 15 exist. Byte 1 is zero for packets that aren't router messages, and
// byte 15 is the FI message type, 1 for a request.
bool IsRequest(const TopStream& p) {
    return p.GetUsedSize() >= 22 && p.GetBuffer()[1] == 0 && p.GetBuffer()[15] == 1;
}

// A base FI layer and a device endpoint for address 5 above a test link. The link
// answers every request unless told not to; unqueued, it takes them on the sender's thread.
struct FiStack {
    RecordingClient client;
    testsupport::RecordingTraceHandler trace;
    FiLayer base;
    std::unique_ptr<FiLayer> device;
    std::unique_ptr<TestLink> link;
    // Atomic because the link's thread reads it in the responder while the test thread changes it.
    std::atomic<bool> answer{true};
    // Shared by the responder and the tests that send packets by hand, so both continue one
    // numbering. It is incremented before use, which makes the first number 1.
    std::atomic<uint16_t> counter{0};

    explicit FiStack(bool acknowledge = true, bool queuedLink = true) {
        EXPECT_TRUE(base.SetCallback(&client));
        EXPECT_TRUE(base.SetTraceCallback(&trace));
        device = std::make_unique<FiLayer>(kDevice, base);
        base.Activate();
        link = std::make_unique<TestLink>(base.GetNetwork(), queuedLink);
        // The raw pointer: the link's thread may still answer while the fixture lets go of it.
        link->SetResponder([this, l = link.get()](const TopStream& p) {
            if (answer.load() && IsRequest(p)) l->SendUp(ResponseTo(p, ++counter));
        });
        link->Up();
        EXPECT_TRUE(link->WaitCount(1, 2000));  // the first AddToRouterTable
        if (acknowledge) {
            link->SendUp(MakeAck(1, kClient));
            EXPECT_TRUE(client.WaitConnected(1));
        }
    }
    ~FiStack() {
        link->SetResponder(nullptr);
        link.reset();
        device.reset();
        base.Deactivate();
    }
    // Waits for the n-th request to reach the link and returns it.
    TopStreamPtr WaitRequest(size_t n) {
        for (int i = 0; i < 200; ++i) {
            size_t seen = 0;
            for (const auto& a : link->Arrivals())
                if (IsRequest(*a.packet) && ++seen == n) return a.packet;
            link->WaitCount(link->Count() + 1, 10);
        }
        return nullptr;
    }
    // The n-th reply the layer sent (not a request, not a router message).
    TopStreamPtr WaitReply(size_t n) {
        for (int i = 0; i < 200; ++i) {
            size_t seen = 0;
            for (const auto& a : link->Arrivals())
                if (a.packet->GetBuffer()[1] == 0 && !IsRequest(*a.packet) && ++seen == n) return a.packet;
            link->WaitCount(link->Count() + 1, 10);
        }
        return nullptr;
    }
    FiLayerImpl& Impl() { return *device->GetImpl(); }
};

}  // namespace

TEST(RequestKey, RequestsAndResponsesShareAKeyAndAllAddressBitsCount) {
    // For address 5, id 7 and interface 1 the key is ((5 * 256 + 7) * 256 + 0) * 256 + 1 =
    // 0x05070001, times 4 = 0x141C0004. Types 1 and 2 add 1, types 3 and 4 add 2. Address 0x45
    // gives 0x1141C0005, which needs 33 bits and would lose its top bit in a 32-bit key.
    struct Case {
        uint16_t address;
        uint8_t messageType;
        int64_t key;
    } cases[] = {
        {5, 1, 0x141C0005}, {5, 2, 0x141C0005},     {5, 3, 0x141C0006},
        {5, 4, 0x141C0006}, {0x45, 1, 0x1141C0005}, {0xFFFF, 1, 0x3FFFC1C0005},
    };
    for (const Case& c : cases) {
        OrvProtocol::FiHeader h = Request(1, 7, 5);
        h.messageType = c.messageType;
        EXPECT_EQ(MakeRequestKey(c.address, h), c.key) << c.address << "/" << c.messageType;
        // The low 32 bits (all any text shows) are the same as a 32-bit key's.
        const uint32_t narrow = ((((c.address & 0xFFFFu) * 256u + 7u) * 256u + 0u) * 256u + 1u) * 4u;
        // The mask removes the two low bits that hold the type group, which the narrow formula
        // leaves at zero.
        EXPECT_EQ(static_cast<uint32_t>(c.key) & ~3u, narrow);
    }
}

TEST(FiLayer, BlockingRequestGetsItsResponse) {
    FiStack s;
    // Both rounds use the same key, so the second can succeed only if the first has left the
    // pending map.
    for (int round = 0; round < 2; ++round) {
        const Outcome o = Call(*s.device, kDevice, Request(1, 7, 2), "abc");
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.fi.messageType, 2u);
        EXPECT_EQ(o.fi.messageId, 7);
        EXPECT_EQ(o.orv.from, kDevice);
        EXPECT_EQ(o.orv.to, kClient);
        ASSERT_TRUE(o.response);
        // 14 bytes of address header plus 8 of FI header: the response is handed over with its
        // position at the start of the body.
        EXPECT_EQ(o.response->GetPos(), 22u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.response->GetBuffer()) + 22, 3), "abc");
    }
    // One record, reused; responses that were waited for are not delivered again.
    EXPECT_EQ(s.Impl().PendingCount(), 0u);
    EXPECT_EQ(s.Impl().PooledCount(), 1u);
    EXPECT_TRUE(s.client.Deliveries().empty());

    const TopStreamPtr sent = s.WaitRequest(1);
    ASSERT_TRUE(sent);
    const OrvProtocol::OrvHeader h = orvtest::HeaderOf(*sent);
    EXPECT_EQ(h.counter, 1);
    EXPECT_EQ(h.to, kDevice);
    EXPECT_EQ(h.from, kClient);
}

TEST(FiLayer, UnnumberedAndFlaggedRequestsAreSentThatWay) {
    FiStack s;
    s.answer = false;
    TopStreamPtr response;
    OrvProtocol::OrvHeader orv;
    OrvProtocol::FiHeader fi;
    const OrvProtocol::FiHeader request = Request(1, 8, 0);  // timeout 0: no wait at all
    TopStreamPtr packet = fitest::RequestPacket(*s.device, request);
    // The two flags at the end are the reverse of those in the other direct calls. Together they
    // have to produce counter 0 and version 0x41 in the packet sent.
    EXPECT_FALSE(s.device->SendBlockingRequest(kDevice, request, packet, &orv, &fi, response, false, true));
    // A wait of zero ends as a time-out at once, yet the packet still goes out, as the check of
    // the link below shows.
    EXPECT_EQ(fi.result, 4u);
    const TopStreamPtr sent = s.WaitRequest(1);
    ASSERT_TRUE(sent);
    const OrvProtocol::OrvHeader h = orvtest::HeaderOf(*sent);
    EXPECT_EQ(h.counter, 0);
    EXPECT_EQ(h.version, 0x41);
}

TEST(FiLayer, FirstRequestBeforeAnyConnectedEndsAsConnectionLost) {
    // Without an acknowledgement the stack starts out as if a loss were pending. The first request
    // uses that up and fails, and the second goes through although no connection has been reported
    // in between.
    FiStack s(false);
    const Outcome first = Call(*s.device, kDevice, Request(1, 7, 2));
    EXPECT_FALSE(first.ok);
    // The failure is made up locally in the form of a Response, with a generic error as its body,
    // so callers can read it like an answer from the device.
    EXPECT_EQ(first.fi.messageType, 2u);
    EXPECT_EQ(first.fi.result, 13u);
    const OrvProtocol::GenericError e = ErrorOf(first.response);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.message, "Request aborted when connection lost.");
    EXPECT_TRUE(s.WaitRequest(1));  // sent all the same

    const Outcome second = Call(*s.device, kDevice, Request(1, 7, 2));
    EXPECT_TRUE(second.ok);
}

TEST(FiLayer, TimedOutRequestLeavesItsLateResponseToTheClientCallback) {
    FiStack s;
    s.answer = false;
    const Outcome o = Call(*s.device, kDevice, Request(1, 7, 1));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.fi.result, 4u);
    EXPECT_EQ(ErrorOf(o.response).message, "Waiting for blocking request to return timed out.");
    // TO and FROM in this text are the two addresses, 5 and 16; TO is not the time-out.
    EXPECT_TRUE(
        s.trace.Contains("OrvStack::FiLayerImpl::SendBlockingRequestImpl: WaitForData timed out! ( I-faceId=1 MessId=7 "
                         "TO=5 FROM=16) \n"));
    // The time-out has taken the key out of the map. The late response therefore finds no waiter
    // and takes the ordinary path to the client callback.
    EXPECT_EQ(s.Impl().PendingCount(), 0u);

    const TopStreamPtr request = s.WaitRequest(1);
    ASSERT_TRUE(request);
    s.link->SendUp(ResponseTo(*request, ++s.counter));
    ASSERT_TRUE(s.client.WaitDeliveries(1));
    const auto d = s.client.Deliveries()[0];
    EXPECT_EQ(d.fi.messageType, 2u);
    EXPECT_EQ(d.fi.messageId, 7);
    EXPECT_EQ(d.orv.from, kDevice);
}

TEST(FiLayer, TimeTheSendTookIsTakenFromTheWait) {
    // The clock moves on 1.9 s while the link takes the request on the caller's thread:
    // the wait gets what is left of the request's 2 s, not 2 s again.
    FiStack s(true, false);
    s.link->SetResponder([](const TopStream& p) {
        if (IsRequest(p)) platform::setTickOffsetForTesting(1900);
    });
    const auto begin = std::chrono::steady_clock::now();
    const Outcome o = Call(*s.device, kDevice, Request(1, 7, 2));
    const auto took = std::chrono::steady_clock::now() - begin;
    platform::setTickOffsetForTesting(0);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.fi.result, 4u);
    EXPECT_EQ(ErrorOf(o.response).message, "Waiting for blocking request to return timed out.");
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// A response completed on the link's receive thread: its waiter is woken only when the
// completer says so (after its own locks), and until then the request's record is not
// handed to a later request, whose wait a late wake-up would otherwise end with nothing.
TEST(FiLayer, ACompletedRequestIsWokenWhenTheCompleterLetsItAndItsRecordWaitsForThat) {
    FiStack s;
    s.answer = false;
    auto first = std::async(std::launch::async, [&] { return Call(*s.device, kDevice, Request(1, 7, 1), "abc"); });
    const TopStreamPtr request = s.WaitRequest(1);
    ASSERT_TRUE(request);
    TopStreamPtr response = ResponseTo(*request, ++s.counter);
    const OrvProtocol::OrvHeader header = orvtest::HeaderOf(*response);
    // Completion reads the FI header from the stream's current position, so the address header has
    // to be skipped first.
    response->SetPos(OrvProtocol::OrvHeader::kSize);
    CompletedRequest completed;
    ASSERT_TRUE(s.Impl().TryCompleteRequest(header, response, &completed));
    ASSERT_NE(completed.request, nullptr);
    // The response is already stored, but nobody has woken the waiter, so the call is still
    // blocked after 200 ms.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // Its time runs out before the wake: the stored response still counts.
    const Outcome o = first.get();
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.response->GetBuffer()) + 22, 3), "abc");

    s.answer = true;
    // The first record still has a wake-up outstanding, so this request must get a new one. If it
    // shared the old record, the late wake below would end its wait before its own response was
    // there.
    auto second = std::async(std::launch::async, [&] { return Call(*s.device, kDevice, Request(1, 8, 2), "def"); });
    ASSERT_TRUE(s.WaitRequest(2));
    completed.user->WakeCompleted(completed);  // late: lands on the record passed over
    const Outcome next = second.get();
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.fi.messageId, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.response->GetBuffer()) + 22, 3), "def");
    // The record passed over and the one made for the second request. Once the late wake has
    // arrived both can be used again, so the next call leaves the count at two.
    EXPECT_EQ(s.Impl().PooledCount(), 2u);
    EXPECT_TRUE(Call(*s.device, kDevice, Request(1, 9, 2)).ok);
    EXPECT_EQ(s.Impl().PooledCount(), 2u);
}

TEST(FiLayer, SecondRequestWithTheSameKeyIsRefusedAtOnce) {
    FiStack s;
    s.answer = false;
    auto first = std::async(std::launch::async, [&] { return Call(*s.device, kDevice, Request(1, 7, 5)); });
    const TopStreamPtr request = s.WaitRequest(1);
    ASSERT_TRUE(request);

    // Address, interface and id match the waiting request, so the keys collide. The newcomer is
    // refused with result 1 instead of being queued.
    const Outcome second = Call(*s.device, kDevice, Request(1, 7, 5));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.fi.result, 1u);
    EXPECT_EQ(ErrorOf(second.response).message, "Blocking request key (0x141c0005) already in map.");

    s.link->SendUp(ResponseTo(*request, ++s.counter));
    // The refused call must not take the key out of the map on its way out, because it belongs to
    // the first request, which still needs it to find its response.
    const Outcome firstOutcome = first.get();
    EXPECT_TRUE(firstOutcome.ok);
}

TEST(FiLayer, LinkDroppingWhileWaitingEndsTheRequest) {
    FiStack s;
    s.answer = false;
    auto waiting = std::async(std::launch::async, [&] { return Call(*s.device, kDevice, Request(1, 7, 10)); });
    ASSERT_TRUE(s.WaitRequest(1));
    s.link->Down();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const Outcome o = waiting.get();
    EXPECT_FALSE(o.ok);
    // A request that had merely run out of time would carry 4, so 13 shows that the drop itself
    // ended the wait.
    EXPECT_EQ(o.fi.result, 13u);
    EXPECT_EQ(ErrorOf(o.response).message, "Request aborted when connection lost.");
    EXPECT_TRUE(s.client.WaitDisconnected(1));
    EXPECT_EQ(s.base.GetLocalAddress(), 0);
}

// Requests of the base object and of a device object, all waiting at once.
std::vector<std::future<Outcome>> StartFour(FiStack& s) {
    // The futures come from std::async, so destroying one blocks until its call has returned.
    // Tests declare them after the stack, which means they are finished before the stack is torn
    // down.
    std::vector<std::future<Outcome>> waiting;
    for (uint8_t id = 1; id <= 4; ++id) {
        // Even ids go through the base and odd ones through the device, so the waiting requests
        // are spread over two implementations. The different ids keep their keys apart.
        FiLayer& layer = id % 2 == 0 ? s.base : *s.device;
        waiting.push_back(
            std::async(std::launch::async, [&layer, id] { return Call(layer, kDevice, Request(1, id, 20)); }));
    }
    // The caller gets control back once all four packets have reached the link, so what it does
    // next hits requests that are under way.
    for (size_t n = 1; n <= 4; ++n) EXPECT_TRUE(s.WaitRequest(n));
    return waiting;
}

// Takes the results out of the futures with get(), so the same vector can't be passed in twice.
void ExpectAllLost(std::vector<std::future<Outcome>>& waiting) {
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        const Outcome o = w.get();
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.fi.result, 13u);
        EXPECT_EQ(ErrorOf(o.response).message, "Request aborted when connection lost.");
    }
}

TEST(FiLayer, LinkDroppingEndsEveryWaitingRequest) {
    FiStack s;
    s.answer = false;
    auto waiting = StartFour(s);
    s.link->Down();
    ExpectAllLost(waiting);
    EXPECT_EQ(s.Impl().PendingCount(), 0u);
    // The base and the device keep their own pending requests, so both counts have to be checked.
    EXPECT_EQ(s.base.GetImpl()->PendingCount(), 0u);
}

TEST(FiLayer, LossWithNobodyWaitingEndsOnlyTheNextRequestUntilConnectedAgain) {
    FiStack s;
    s.answer = false;
    // Connected again before anyone asked: the kept loss is gone.
    s.link->Down();
    ASSERT_TRUE(s.client.WaitDisconnected(1));
    s.link->Up();
    s.link->SendUp(MakeAck(1, kClient));
    ASSERT_TRUE(s.client.WaitConnected(2));
    // A request with time-out 0 serves as a probe: 4 means it got as far as its wait, 13 would
    // mean that it ran into a loss still being kept.
    EXPECT_EQ(Call(*s.device, kDevice, Request(1, 7, 0)).fi.result, 4u);

    s.link->Down();
    ASSERT_TRUE(s.client.WaitDisconnected(2));
    EXPECT_EQ(Call(*s.device, kDevice, Request(1, 7, 0)).fi.result, 13u);
    // The request before this one has used up the loss, so this one times out although the link is
    // still down.
    EXPECT_EQ(Call(*s.device, kDevice, Request(1, 7, 0)).fi.result, 4u);
}

TEST(FiLayer, ClosedRequestsEndAtOnceAndLaterOnesAreNotSent) {
    FiStack s;
    s.answer = false;
    auto waiting = StartFour(s);
    // Called on the base, but it has to end the requests waiting in the device object too.
    s.base.CloseRequests();
    ExpectAllLost(waiting);

    const size_t sent = s.link->Count();
    const Outcome late = Call(*s.device, kDevice, Request(1, 9, 20));
    EXPECT_EQ(late.fi.result, 13u);
    // A reconnect does not open them again.
    s.link->SendUp(MakeAck(1, kClient));
    // Asked through the base this time, while the earlier late request went through the device:
    // both stay closed.
    EXPECT_EQ(Call(s.base, kDevice, Request(1, 9, 20)).fi.result, 13u);
    EXPECT_EQ(s.link->Count(), sent);
}

TEST(FiLayer, ResponseAddressedToAnotherClientIsDroppedAndCounted) {
    FiStack s;
    s.answer = false;
    auto waiting = std::async(std::launch::async, [&] { return Call(*s.device, kDevice, Request(1, 7, 1)); });
    const TopStreamPtr request = s.WaitRequest(1);
    ASSERT_TRUE(request);
    // Interface 1, Response, id 7, coming from address 5: this would fit the waiting request's
    // key. The destination 17 is all that sets it apart.
    const std::vector<uint8_t> response = FiBytes(1, 2, 7, 1);
    s.link->SendUp(MakePacket(1, 0, kClient + 1, kDevice, ++s.counter, response));
    // Not taken for ours: the request runs into its time-out.
    const Outcome o = waiting.get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.fi.result, 4u);
    EXPECT_EQ(s.Impl().MisaddressedCount(), 1u);
    EXPECT_TRUE(
        s.trace.Contains("OrvStack::FiLayerImpl::Receive: Dropped response (id:7) from addr 5 to addr 17, "
                         "not addressed to this client (16)."));

    // With nobody waiting it does not reach the client callback either; ours still works.
    s.link->SendUp(MakePacket(1, 0, kClient + 1, kDevice, ++s.counter, response));
    s.answer = true;
    // Uses the same key as the dropped responses, and its own answer comes up the link after them.
    // The test relies on that order when it reads the count next.
    EXPECT_TRUE(Call(*s.device, kDevice, Request(1, 7, 2)).ok);
    EXPECT_EQ(s.Impl().MisaddressedCount(), 2u);
    EXPECT_TRUE(s.client.Deliveries().empty());
}

TEST(FiLayer, RefusedSendLeavesTheKeyFree) {
    FiStack s;
    const OrvProtocol::FiHeader request = Request(1, 7, 2);
    // Has room for 32 bytes but holds 5, fewer than the 22 that the two headers take, so sending
    // it throws.
    auto tooShort = std::make_shared<TopStream>(32);
    tooShort->Write("short", 5);
    TopStreamPtr response;
    OrvProtocol::OrvHeader orv;
    OrvProtocol::FiHeader fi;
    EXPECT_THROW(s.device->SendBlockingRequest(kDevice, request, tooShort, &orv, &fi, response, true, false),
                 std::runtime_error);
    // The exception must not leave the key behind, or the next request with the same header would
    // be refused as already in the map.
    EXPECT_EQ(s.Impl().PendingCount(), 0u);
    EXPECT_TRUE(Call(*s.device, kDevice, request).ok);

    TopStreamPtr none;
    // A null packet is handled differently from a short one: no exception, but false with result 1
    // and an error body.
    EXPECT_FALSE(s.device->SendBlockingRequest(kDevice, request, none, &orv, &fi, response, true, false));
    EXPECT_EQ(fi.result, 1u);
    EXPECT_EQ(ErrorOf(response).message, "Request data empty.");
}

TEST(FiLayer, DeliveryChecksTypeAndOffset) {
    FiStack s;
    // D-Event of 24 bytes with offset 2: delivered past the header and the offset.
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 1, [] {
        auto b = FiBytes(1, 3, 9, 0, 0, 0, 2);
        b.insert(b.end(), {0xAA, 0xBB});
        return b;
    }()));
    ASSERT_TRUE(s.client.WaitDeliveries(1));
    // 22 header bytes plus offset 2 give 24, exactly the end of the packet, which is still
    // accepted. With offset 3 it would be 25, one byte past the end.
    EXPECT_EQ(s.client.Deliveries()[0].position, 24u);

    // Offset 3 passes the body: answered with code 19, not delivered.
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 2, [] {
        auto b = FiBytes(1, 3, 9, 0, 4, 0, 3);
        b.insert(b.end(), {0xAA, 0xBB});
        return b;
    }()));
    const TopStreamPtr reply = s.WaitReply(1);
    ASSERT_TRUE(reply);
    // The reply turns the event into a Response, keeps interface, id and handler 4, and carries
    // result 5 with the offset back at zero.
    const auto fi = FiBytes(1, 2, 9, 0, 4, 5, 0);
    EXPECT_EQ(std::memcmp(reply->GetBuffer() + 14, fi.data(), 8), 0);
    TopStream body(*reply);
    body.SetPos(22);
    OrvProtocol::GenericError e;
    e.ParseBinaryStream(body);
    EXPECT_EQ(e.code, 19);
    EXPECT_TRUE(e.message.empty());
    EXPECT_EQ(orvtest::HeaderOf(*reply).to, kDevice);

    // A size field larger than the packet does not let the offset pass its end.
    TopStreamPtr lying = MakePacket(
        1, 0, kClient, kDevice, 3,
        [] {
            auto b = FiBytes(1, 3, 9, 0, 0, 0, 10);
            b.insert(b.end(), {0xAA, 0xBB});
            return b;
        }(),
        false);
    // The packet claims 40 bytes but has 24. Offset 10 leads to position 32, inside the claimed
    // size but past the real end, so the check has to go by the bytes actually there.
    lying->GetBuffer()[6] = 40;
    s.link->SendUp(lying);
    ASSERT_TRUE(s.WaitReply(2));

    // Message types outside 1..4: dropped without a reply.
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 4, FiBytes(1, 0, 9)));
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 5, FiBytes(1, 5, 9)));
    // A valid event sent behind the two bad ones. Once it is delivered the others have been dealt
    // with, so the traces and the number of replies can be checked without a further wait.
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 6, FiBytes(1, 3, 10)));
    ASSERT_TRUE(s.client.WaitDeliveries(2));
    EXPECT_EQ(s.client.Deliveries()[1].fi.messageId, 10);
    EXPECT_TRUE(s.trace.Contains("OrvStack::FiLayerImpl::Receive Invalid message type with value: 0"));
    EXPECT_TRUE(s.trace.Contains("OrvStack::FiLayerImpl::Receive Invalid message type with value: 5"));
    // Counts all replies, since WaitReply can show that there are at least two but not that there
    // is no third.
    size_t replies = 0;
    for (const auto& a : s.link->Arrivals())
        if (a.packet->GetBuffer()[1] == 0 && !IsRequest(*a.packet)) ++replies;
    EXPECT_EQ(replies, 2u);
}

TEST(FiLayer, WithoutClientCallbackMessagesAreAnsweredAsUndeliverable) {
    FiStack s;
    EXPECT_TRUE(s.base.SetCallback(nullptr));
    // The device endpoint copied the callback when it was built.
    EXPECT_TRUE(s.device->SetCallback(nullptr));
    s.answer = false;  // the reply keeps the Request type
    // Forgets the router message from the start-up, so the arrival waited for below is the reply.
    s.link->Clear();
    s.link->SendUp(MakePacket(1, 0, kClient, kDevice, 1, FiBytes(2, 1, 33, 3)));
    ASSERT_TRUE(s.link->WaitCount(1, 2000));
    // The reply is still of type 1 and so looks like a request to IsRequest. WaitReply would skip
    // it, which is why the last arrival is taken.
    const TopStreamPtr reply = s.link->Last();
    const auto fi = FiBytes(2, 1, 33, 3, 0, 5, 0);
    EXPECT_EQ(std::memcmp(reply->GetBuffer() + 14, fi.data(), 8), 0);
    TopStream body(*reply);
    body.SetPos(22);
    OrvProtocol::GenericError e;
    e.ParseBinaryStream(body);
    EXPECT_EQ(e.code, 5);
    EXPECT_EQ(e.message, "Got message with unknown interface in FiLayer::Receive() function");
    EXPECT_TRUE(
        s.trace.Contains("OrvStack::FiLayerImpl::Receive: Can't deliver message (id:33) from addr 5 to Fi 2 since no "
                         "default callback set. "
                         "Type: 1.\n"));
}

TEST(FiLayer, CallbacksAndEndpointsFollowTheirRules) {
    FiLayer base;
    RecordingClient a, b;
    EXPECT_TRUE(base.SetCallback(&a));
    // A second callback is refused while one is set. Setting null is accepted and makes room for
    // another.
    EXPECT_FALSE(base.SetCallback(&b));
    EXPECT_TRUE(base.SetCallback(nullptr));
    EXPECT_TRUE(base.SetCallback(&b));
    try {
        FiLayer device(0, base);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "remote_address value of 0 is not valid");
    }

    FiLayer device(7, base);
    const auto orv = device.GetImpl()->GetOrvLayer();
    EXPECT_EQ(orv, base.GetImpl()->GetOrvLayer());
    // No link and no activation is involved: the entry exists as soon as the endpoint has been
    // constructed.
    ConnectionEntry entry;
    ASSERT_TRUE(orv->GetConnectionEntry(7, entry));
    EXPECT_EQ(entry.owner, device.GetImpl().get());
    // The entry refers to its callback weakly, so being listed there does not keep an endpoint's
    // implementation alive.
    EXPECT_EQ(entry.callback.lock().get(), device.GetImpl().get());
    // Connect(0) re-establishes the endpoint's own entry with the counter reset.
    orv->Disconnect(7);
    device.Connect(0);
    ASSERT_TRUE(orv->GetConnectionEntry(7, entry));
    EXPECT_EQ(entry.expected_counter, 1);
}

TEST(FiLayer, TracesAreTextRecordsOfCode1003) {
    FiStack s;
    s.trace.Clear();
    s.device->GetImpl()->Trace("hello", 2, 5);
    const auto traces = s.trace.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].code, 1003);
    EXPECT_EQ(traces[0].level, 2u);
    EXPECT_EQ(traces[0].kind, 5);
    EXPECT_EQ(traces[0].text, "hello");

    // With 0 as the handler's answer the level counts as disabled, and the next text must not
    // reach it.
    s.trace.SetEnabledAnswer(0);
    s.device->GetImpl()->Trace("unwanted", 2, 0);
    EXPECT_EQ(s.trace.Count(), 1u);
}

namespace {

// A trace handler that can run a step inside the next trace delivery containing a text,
// or hold that delivery until the test lets it go: a host callback running while the
// FI layer is still busy with a packet.
class HoldingTrace : public testsupport::RecordingTraceHandler {
public:
    // Records the trace first, then looks for the armed text in the newest record. A match sets
    // off the step or the hold once; other traces pass straight through.
    void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
               const VondSerializeRoot* record) override {
        RecordingTraceHandler::Trace(enabledResult, level, code, record);
        const std::vector<testsupport::RecordedTrace> traces = Traces();
        std::function<void()> inside;
        bool hold = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_part.empty() || traces.empty() || traces.back().text.find(m_part) == std::string::npos) return;
            // Disarmed under the lock before the step runs, so a trace caused by the step itself
            // doesn't set it off again.
            m_part.clear();
            inside = std::move(m_inside);
            // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
            m_inside = nullptr;
            hold = std::exchange(m_hold, false);
            m_entered = true;
        }
        m_changed.notify_all();
        // Runs without the lock: the step may cause traces that enter this method again on the
        // same thread, and m_lock is not recursive.
        if (inside) inside();
        if (hold) {
            std::unique_lock<std::mutex> lock(m_lock);
            // Limited to three seconds, so a test that fails before calling Release doesn't block
            // the delivering thread for good.
            m_changed.wait_for(lock, std::chrono::seconds(3), [&] { return m_released; });
        }
    }
    // Has to be called before the packet is sent up, otherwise its trace may pass before the hold
    // is armed. Resetting both flags lets the same object be used for another hold.
    void HoldAt(const std::string& part) {
        std::lock_guard<std::mutex> g(m_lock);
        m_part = part;
        m_hold = true;
        m_entered = m_released = false;
    }
    void RunAt(const std::string& part, std::function<void()> step) {
        std::lock_guard<std::mutex> g(m_lock);
        m_part = part;
        m_inside = std::move(step);
    }
    // Returns false if no matching trace came within three seconds. True means the delivering
    // thread has reached the hold, with the FI layer still in the middle of its packet.
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(3), [&] { return m_entered; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // The text waited for; empty means that nothing is armed.
    std::string m_part;
    std::function<void()> m_inside;
    bool m_hold = false;
    bool m_entered = false;
    bool m_released = false;
};

}  // namespace

// A device endpoint let go while it is still handling a packet (by a host thread, or by
// a host callback on the delivering thread, as deleting a connection from a callback
// does) stays alive until it is done, and going then does not take the address from the
// endpoint that replaced it.
TEST(FiLayer, EndpointLetGoWhileHandlingAPacketOutlivesItAndLeavesItsSuccessorConnected) {
    const std::string report = "Received message with offset larger than specified offset!";
    for (const bool fromCallback : {false, true}) {
        SCOPED_TRACE(fromCallback ? "let go by a callback" : "let go by a host thread");
        RecordingClient client;
        HoldingTrace trace;
        FiLayer base;
        ASSERT_TRUE(base.SetCallback(&client));
        ASSERT_TRUE(base.SetTraceCallback(&trace));
        auto device = std::make_unique<FiLayer>(kDevice, base);
        // A weak pointer, so the test can watch the old implementation go without keeping it alive
        // itself.
        const std::weak_ptr<FiLayerImpl> first = device->GetImpl();
        base.Activate();
        {
            // The inner block makes the link go away before the device is released and the base
            // deactivated.
            TestLink link(base.GetNetwork());
            link.Up();
            ASSERT_TRUE(link.WaitCount(1, 2000));
            link.SendUp(MakeAck(1, kClient));
            ASSERT_TRUE(client.WaitConnected(1));

            // Offset 3 in a 24-byte packet: reported, then answered by the endpoint.
            const TopStreamPtr bad = MakePacket(1, 0, kClient, kDevice, 0, {1, 3, 1, 0, 0, 0, 0, 3, 0xAA, 0xBB});
            if (fromCallback) {
                // The step runs on the link's delivering thread, inside the old endpoint's
                // handling of the packet. The replacement registers the same address while the old
                // implementation is still in use further up the call stack.
                trace.RunAt(report, [&] {
                    device.reset();
                    device = std::make_unique<FiLayer>(kDevice, base);
                });
                link.SendUp(bad);
            } else {
                trace.HoldAt(report);
                link.SendUp(bad);
                // Makes sure the old endpoint is inside the packet before it is let go; otherwise
                // the test could pass without touching the case it is about.
                ASSERT_TRUE(trace.WaitEntered());
                device.reset();
                device = std::make_unique<FiLayer>(kDevice, base);
                trace.Release();
            }
            // Numbered: delivered only while the address has a connection entry.
            link.SendUp(MakePacket(1, 0, kClient, kDevice, 1, FiBytes(1, 3, 2)));
            ASSERT_TRUE(client.WaitDeliveries(1));
            // By the time the successor has delivered, the old implementation must be gone. Had
            // its end removed the entry for address 5, the numbered packet would not have got
            // through.
            EXPECT_TRUE(first.expired());
            EXPECT_EQ(client.Deliveries()[0].orv.from, kDevice);
        }
        device.reset();
        base.Deactivate();
    }
}
