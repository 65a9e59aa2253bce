// The client layer's own parts: the trace handler between the stack and the host's
// callbacks, and the handle registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/ClientTraceHandler.h"
#include "client/ConnectionRegistry.h"
#include "client/OrvClient.h"
#include "client/OrvClientCirronet.h"
#include "platform/Threads.h"
#include "radio/CirronetLinkImpl.h"
#include "runtime/TimerService.h"
#include "runtime/WorkerThread.h"
#include "serialization/HandleTraceCallback.h"
#include "serialization/TopStream.h"
#include "support/OutputCapture.h"

using namespace OrvStack;

namespace {

// The filter and sink are plain functions without a context argument, so what they saw lands in
// this one global. Callbacks may run on the timer or delivery thread, so every callback takes the
// lock. The contents outlive a test, which is why the tests that use these callbacks call Reset()
// before they trace.
struct Seen {
    std::mutex lock;
    int filterCalls = 0;
    // What Filter returns, handed over unchanged; a value such as 7 lets a test see how the
    // handler treats an answer other than 0 or 1.
    uint8_t answer = 1;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint32_t> levels;
    std::vector<uint32_t> threads;  // the sink's calling thread
    std::vector<uint32_t> filterLevels;
} g_seen;

// Counts the question and notes its level before answering, so refused traces show up as well. The
// tests trace only with code 1003, and any other code fails the running test from in here.
uint8_t ORV_CALL Filter(uint32_t level, uint16_t code) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    ++g_seen.filterCalls;
    g_seen.filterLevels.push_back(level);
    EXPECT_EQ(code, 1003);
    return g_seen.answer;
}

// Copies the bytes, since the tests compare records long after the callback has returned. All
// three lists grow under one lock, so a reader that finds a record also finds its level and its
// thread.
void ORV_CALL Sink(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    EXPECT_EQ(code, 1003);
    g_seen.levels.push_back(level);
    g_seen.records.emplace_back(data, data + length);
    g_seen.threads.push_back(platform::currentThreadId());
}

// Clears everything but the lock and sets the next answer. It leaves a handler's callbacks as they
// are, so it can be called before or after SetCallbacks().
void Reset(uint8_t answer) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.filterCalls = 0;
    g_seen.answer = answer;
    g_seen.records.clear();
    g_seen.levels.clear();
    g_seen.threads.clear();
    g_seen.filterLevels.clear();
}

// Returns a copy made under the lock, e.g. Read(&Seen::records), so the caller can compare it
// while another thread goes on recording. Tests whose callbacks run within their own calls read
// g_seen directly instead.
template <typename T>
T Read(T Seen::*field) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.*field;
}

// Runs work inside a callback of the shared timer thread and waits for it; answers the
// timer thread's id.
template <typename Work>
uint32_t OnTimer(Work work) {
    // Set only after work has returned. Work must therefore not throw: set_value() would be
    // skipped and get() below would wait for ever.
    std::promise<uint32_t> done;
    runtime::TimerEntry entry([&] {
        work();
        done.set_value(platform::currentThreadId());
    });
    // The caller blocks in get() until the callback has run, which is what makes it sound for work
    // to capture the caller's locals by reference.
    entry.ScheduleIn(0);
    return done.get_future().get();
}

// A deferral that only counts how often it was asked, and answers `accept`.
struct CountingDeferral {
    // Counted on whichever thread traces and read by the test thread, hence atomic.
    std::atomic<int> asked{0};
    // A plain bool is enough: the test sets it before the timer callback starts or inside that
    // callback, never while another thread may be reading it.
    bool accept = true;
    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as the handler may still ask.
    ClientTraceHandler::Deferral Get() {
        return [this] {
            ++asked;
            return accept;
        };
    }
};

}  // namespace

// Each row gives the callbacks, the filter's answer, the expected result and the expected number
// of questions. Without a sink the result is 0 and the filter is left alone; with a sink and no
// filter it is 1, whatever the answer field holds. An answer of 7 comes back as 1, so the result
// is a flag and not the filter's raw value.
TEST(ClientTraceHandler, AsksTheFilterOnlyWithASink) {
    struct Case {
        TraceFilterCallback filter;
        TraceSinkCallback sink;
        uint8_t answer;
        uint32_t enabled;
        int filterCalls;
    } cases[] = {
        {nullptr, nullptr, 1, 0, 0}, {Filter, nullptr, 1, 0, 0}, {nullptr, Sink, 0, 1, 0},
        {Filter, Sink, 1, 1, 1},     {Filter, Sink, 0, 0, 1},    {Filter, Sink, 7, 1, 1},
    };
    for (const Case& c : cases) {
        Reset(c.answer);
        ClientTraceHandler handler;
        handler.SetCallbacks(c.filter, c.sink);
        const uint32_t level = 2;
        const uint16_t code = 1003;
        EXPECT_EQ(handler.TraceEnabled(&level, &code, 0), c.enabled);
        EXPECT_EQ(g_seen.filterCalls, c.filterCalls);
    }
}

TEST(ClientTraceHandler, HandsTheSinkTheSerializedRecord) {
    Reset(1);
    ClientTraceHandler handler;
    handler.SetCallbacks(nullptr, Sink);
    TraceText(&handler, 16, 0, "abc");
    ASSERT_EQ(g_seen.records.size(), 1u);
    EXPECT_EQ(g_seen.levels[0], 16u);
    // 39 bytes: 36 ahead of the text and the three letters. 0xEB, 0x03 is the code 1003 with the
    // low byte first (0x03EB), and the 3 before the letters is the text's length. The level, 16,
    // appears nowhere in the bytes; the sink learns it only from its own argument.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0xEB, 0x03, 0,   0,   0,  0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3,    0, 0,    0,    'a', 'b', 'c'};
    EXPECT_EQ(g_seen.records[0], expected);

    // Without a sink nothing is delivered, with or without a record.
    handler.SetCallbacks(Filter, nullptr);
    TraceText(&handler, 16, 0, "abc");
    EXPECT_EQ(g_seen.records.size(), 1u);
    EXPECT_EQ(g_seen.filterCalls, 0);
}

// TraceTextRecord() goes to delivery without a TraceEnabled() call first, so the handler has to
// ask the filter itself. Exactly one question is expected for the refused trace.
TEST(ClientTraceHandler, TracesDeliveredWithoutAskingStillPassTheFilter) {
    ClientTraceHandler handler;
    handler.SetCallbacks(Filter, Sink);
    Reset(0);
    TraceTextRecord(&handler, 2, 0, "not wanted");
    EXPECT_EQ(g_seen.filterCalls, 1);
    EXPECT_TRUE(g_seen.records.empty());
    Reset(1);
    TraceTextRecord(&handler, 2, 0, "wanted");
    ASSERT_EQ(g_seen.records.size(), 1u);
    // 36 bytes ahead of the text, as in the record spelled out above, and the six letters of
    // "wanted".
    EXPECT_EQ(g_seen.records[0].size(), 36u + 6u);
}

TEST(ClientTraceHandler, ARecordTooLargeForTheStreamFails) {
    Reset(1);
    ClientTraceHandler handler;
    handler.SetCallbacks(nullptr, Sink);
    // Too long for one record. The exception has to reach the code that traced, and the sink must
    // not be handed a partial record.
    const std::string text(70000, 'x');
    EXPECT_THROW(TraceText(&handler, 2, 0, text), TopStreamException);
    EXPECT_TRUE(g_seen.records.empty());
}

// On the timer thread the handler only serializes and queues; the filter and the sink are called
// from DeliverDeferred(). The rows cover no filter (its answer of 0 then plays no part), a filter
// that accepts and one that refuses.
TEST(ClientTraceHandler, TracesOfTheTimerThreadWaitForDeliveryAndPassTheFilterThen) {
    struct Case {
        TraceFilterCallback filter;
        uint8_t answer;
        size_t delivered;
    } cases[] = {{nullptr, 0, 2}, {Filter, 1, 2}, {Filter, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered);
        Reset(c.answer);
        ClientTraceHandler handler;
        handler.SetCallbacks(c.filter, Sink);
        CountingDeferral deferral;
        handler.SetDeferral(deferral.Get());
        // Ends up as 1 even in the row whose filter refuses: on the timer thread only the presence
        // of a sink counts, and the real question is put off until delivery.
        uint32_t enabled = 0;
        OnTimer([&] {
            const uint32_t level = 2;
            const uint16_t code = 1003;
            enabled = handler.TraceEnabled(&level, &code, 0);
            TraceText(&handler, 2, 0, "abc");
            TraceTextRecord(&handler, 16, 0, "abc");
        });
        // Neither host callback ran on the timer thread; one delivery was asked for.
        EXPECT_EQ(enabled, 1u);
        EXPECT_EQ(Read(&Seen::filterCalls), 0);
        EXPECT_TRUE(Read(&Seen::records).empty());
        // Two traces were queued, yet one request is enough, because a single delivery empties the
        // whole queue.
        EXPECT_EQ(deferral.asked.load(), 1);

        handler.DeliverDeferred();
        // The filter is asked once for each queued record, in the order of tracing and with the
        // level each was traced at.
        EXPECT_EQ(Read(&Seen::filterLevels), c.filter ? (std::vector<uint32_t>{2, 16}) : std::vector<uint32_t>{});
        const auto records = Read(&Seen::records);
        ASSERT_EQ(records.size(), c.delivered);
        // With everything refused there are no bytes to compare.
        if (c.delivered == 0) continue;
        EXPECT_EQ(Read(&Seen::levels), (std::vector<uint32_t>{2, 16}));
        // The same bytes as a trace delivered at once.
        Reset(1);
        // The filter is taken out and the trace made on the test thread, so it goes straight to
        // the sink and gives a reference record. The earlier records are safe in a local copy,
        // although Reset() has just cleared the global ones.
        handler.SetCallbacks(nullptr, Sink);
        TraceText(&handler, 2, 0, "abc");
        EXPECT_EQ(Read(&Seen::records).at(0), records[0]);
        // Equal although one was traced at level 2 through TraceText() and the other at 16 through
        // TraceTextRecord(): neither the level nor the route changes the bytes.
        EXPECT_EQ(records[1], records[0]);
        EXPECT_EQ(deferral.asked.load(), 1);  // not on this thread
    }
}

TEST(ClientTraceHandler, TimerTracesWithoutASinkAreNotKept) {
    Reset(1);
    ClientTraceHandler handler;
    handler.SetCallbacks(Filter, nullptr);
    CountingDeferral deferral;
    handler.SetDeferral(deferral.Get());
    // Starts as 1, so that the 0 expected below can only have come from the handler.
    uint32_t enabled = 1;
    OnTimer([&] {
        const uint32_t level = 2;
        const uint16_t code = 1003;
        enabled = handler.TraceEnabled(&level, &code, 0);
        TraceTextRecord(&handler, 2, 0, "abc");
    });
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(deferral.asked.load(), 0);
    // A sink set afterwards must not receive what was traced before it. Zero filter calls show
    // that the queue was empty, not merely that its records were refused.
    handler.SetCallbacks(Filter, Sink);
    handler.DeliverDeferred();
    EXPECT_TRUE(Read(&Seen::records).empty());
    EXPECT_EQ(Read(&Seen::filterCalls), 0);
}

TEST(ClientTraceHandler, ARefusedDeliveryIsAskedForAgainAndTheBacklogIsBounded) {
    Reset(1);
    testsupport::OutputCapture output;
    ClientTraceHandler handler;
    handler.SetCallbacks(nullptr, Sink);
    CountingDeferral deferral;
    deferral.accept = false;
    handler.SetDeferral(deferral.Get());
    // Ten more than the queue holds. The refused first trace is part of this number, so the sums
    // below account for it too: the limit is delivered and ten are reported as dropped.
    const size_t made = ClientTraceHandler::kDeferredLimit + 10;
    OnTimer([&] {
        TraceText(&handler, 2, 0, "refused");
        // Changed between two traces on the timer thread. The first request was refused, so the
        // second trace asks again; that one is accepted and the remaining traces find a delivery
        // pending, which makes two requests in all.
        deferral.accept = true;
        for (size_t i = 1; i < made; ++i) TraceText(&handler, 2, 0, "kept");
    });
    // Refused once, then asked once for all that followed.
    EXPECT_EQ(deferral.asked.load(), 2);
    handler.DeliverDeferred();
    EXPECT_EQ(Read(&Seen::records).size(), ClientTraceHandler::kDeferredLimit);
    EXPECT_TRUE(output.Contains("10 traces of the timer thread dropped"));
    // After a delivery the next timer trace asks again.
    OnTimer([&] { TraceText(&handler, 2, 0, "later"); });
    EXPECT_EQ(deferral.asked.load(), 3);
}

// The record is serialized when the trace is made, not when it is delivered, so the failure
// surfaces on the timer thread at the call that caused it. It is caught inside the callback
// because OnTimer() would otherwise never get its answer. No delivery is requested for a record
// that was never queued.
TEST(ClientTraceHandler, ATimerRecordTooLargeForTheStreamFailsThere) {
    Reset(1);
    ClientTraceHandler handler;
    handler.SetCallbacks(nullptr, Sink);
    CountingDeferral deferral;
    handler.SetDeferral(deferral.Get());
    bool threw = false;
    OnTimer([&] {
        try {
            TraceText(&handler, 2, 0, std::string(70000, 'x'));
        } catch (const TopStreamException&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(deferral.asked.load(), 0);
}

// Here the client supplies the deferral: the test neither sets one nor calls DeliverDeferred(),
// yet the record arrives, on a thread that is neither the timer's nor the test's.
TEST(OrvClient, TracesOfTheTimerThreadReachTheSinkOnTheDeliveryThread) {
    Reset(1);
    const uint32_t testThread = platform::currentThreadId();
    OrvClient client(nullptr, nullptr);
    client.GetTraceHandler().SetCallbacks(Filter, Sink);
    const uint32_t timerThread = OnTimer([&] { TraceText(&client.GetTraceHandler(), 2, 0, "from the timer"); });
    // Waits up to about a second (200 times 5 ms). Once a record is visible its thread id is too,
    // as Sink stores both under one lock.
    for (int i = 0; i < 200 && Read(&Seen::records).empty(); ++i) platform::sleepMs(5);
    const auto threads = Read(&Seen::threads);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], timerThread);
    EXPECT_NE(threads[0], testThread);
    EXPECT_EQ(Read(&Seen::filterCalls), 1);
}

TEST(ConnectionRegistry, HandlesAreNeverZeroAndNeverShared) {
    ConnectionRegistry registry;
    auto client = std::make_shared<OrvClient>(nullptr, nullptr);
    std::set<uint32_t> handles;
    for (int i = 0; i < 5; ++i) {
        const uint32_t h = registry.Register(client);  // the same object: the same first guess
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(handles.insert(h).second);
        EXPECT_EQ(registry.Find(h), client);
    }
    EXPECT_EQ(registry.Find(0), nullptr);
    // The smallest handle, since the set is sorted, and not necessarily the one given out first.
    // Any of the five would do.
    const uint32_t first = *handles.begin();
    registry.Remove(first);
    registry.Remove(first);  // a missing handle is no error
    EXPECT_EQ(registry.Find(first), nullptr);
    EXPECT_EQ(registry.Count(), 4u);
    // The registry holds references; clearing it ends the connection with the last one.
    std::weak_ptr<OrvClient> watch = client;
    // From here on only the registry's four remaining entries keep the client alive.
    client.reset();
    EXPECT_FALSE(watch.expired());
    registry.Clear();
    EXPECT_TRUE(watch.expired());
}

TEST(ConnectionRegistry, AHandleIsNotGivenAgainAfterItsConnectionWent) {
    // A host that disconnects twice must not end the connection that came after the first.
    ConnectionRegistry registry;
    std::set<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        auto client = std::make_shared<OrvClient>(nullptr, nullptr);
        const uint32_t h = registry.Register(client);
        EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " came back";
        // Given up before Remove(), so that the registry's reference is the last one and the
        // object really is destroyed there. The next client may then get the same address, which
        // is the case this test is after.
        client.reset();
        registry.Remove(h);  // the object's memory is free for the next one
    }
    EXPECT_EQ(registry.Count(), 0u);
}

TEST(OrvClient, SetupRefusesDeviceZeroAndRequestsNeedEightHeaderBytes) {
    OrvClient client(nullptr, nullptr);
    try {
        client.SetupConnection(0, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device_address value of 0 is not valid");
    }
    // Five bytes, three short of the header, so reading it runs past the end of the request; the
    // stream's exception reaches the caller.
    const uint8_t shortRequest[5] = {1, 1, 1, 1, 0};
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    uint32_t length = 0;
    try {
        client.SendRequest(1, sizeof shortRequest, shortRequest, &length, response.data(), 0);
        FAIL() << "no exception";
    } catch (const TopStreamException& e) {
        EXPECT_STREQ(e.what(), "TopStream::Read() buffer overflow.");
    }
    // The first factory is only stored; without a link there is nothing to replace.
    EXPECT_EQ(client.SetUdpLink("127.0.0.1", "1", 9000, 0), ORV_RESULT_OK);
    EXPECT_EQ(client.SetTcpLink("127.0.0.1", "1", 9000, 0), ORV_RESULT_OK);
    EXPECT_FALSE(client.HasLink());
    EXPECT_EQ(client.WaitForAddress(0), 0);
}

TEST(OrvClient, TheRadioFactoryKeepsItsParametersAndCarrierFlagAsZeroOrOne) {
    // Written out unit by unit with its closing zero, as the interface takes 16-bit characters;
    // the factory is expected to hold the same text without the zero.
    const OrvChar16 com[] = {'C', 'O', 'M', '1', '2', 0};
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkCirronet(com, 255, 0x5A, nullptr, nullptr, &h, 4321, 7), ORV_RESULT_OK);
    const std::shared_ptr<OrvClient> client = ConnectionRegistry::Instance().Find(h);
    ASSERT_TRUE(client);
    const auto factory = std::dynamic_pointer_cast<OrvClientCirronet>(client->GetFactory());
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->GetComportName(), std::u16string(u"COM12"));
    EXPECT_EQ(factory->GetNetworkNumber(), 255);
    EXPECT_EQ(factory->GetLockoutKey(), 0x5A);
    // The call passed 7; any non-zero flag is expected to be kept as 1, and the link built below
    // must show the same value.
    EXPECT_EQ(factory->GetCarrierFromRing(), 1u);
    EXPECT_EQ(factory->GetLinkTime(), 4321u);
    // Building the link layer opens nothing yet.
    const std::unique_ptr<LinkLayer> link = factory->CreateLinkLayer();
    ASSERT_TRUE(link);
    const auto radio = std::dynamic_pointer_cast<CirronetLinkImpl>(link->GetImpl());
    ASSERT_TRUE(radio);
    EXPECT_EQ(radio->GetCarrierFromRing(), 1u);
    EXPECT_EQ(radio->GetNetworkNumber(), 255);
    EXPECT_FALSE(radio->IsActive());
    // The handle sits in the process-wide registry, so it is given back here and not left for
    // later tests.
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
}

namespace {

// A link layer whose start reports what the link layers report when their thread could
// not be created (or a start that went through), and which never comes up.
struct FakeLinkStart {
    // Held through a shared_ptr by the test, the factory and each link, so the counts can still be
    // read after the client has destroyed the link.
    std::atomic<int> activated{0};
    std::atomic<int> deactivated{0};
};

class FakeLinkImpl : public LinkLayerImpl {
public:
    FakeLinkImpl(std::shared_ptr<FakeLinkStart> seen, uint32_t startResult)
        : m_seen(std::move(seen)), m_start_result(startResult) {}
    void SetLinkCallback(LinkCallback*) override {}
    void SetServerInfo(const std::string&, uint16_t) override {}
    void GetServerInfo(std::string& text, uint16_t& value) override {
        text.clear();
        value = 0;
    }
    uint32_t Activate() override {
        m_seen->activated.fetch_add(1);
        // Active unless the start result says that no thread could be made. IsLinkUp() stays false
        // either way, so a wait for this link can end only by time-out or by an early failure.
        m_active = m_start_result != runtime::WorkerThread::kOutOfMemory;
        return m_start_result;
    }
    void RequestStop() override {}
    void Deactivate() override {
        // Counts every call, also one on a link that never became active.
        m_seen->deactivated.fetch_add(1);
        m_active = false;
    }
    bool IsActive() override { return m_active; }
    bool IsLinkUp() override { return false; }

private:
    std::shared_ptr<FakeLinkStart> m_seen;
    const uint32_t m_start_result;
    bool m_active = false;
};

class FakeLinkFactory : public ILinkLayerFactory {
public:
    FakeLinkFactory(std::shared_ptr<FakeLinkStart> seen, uint32_t startResult)
        : m_seen(std::move(seen)), m_start_result(startResult) {}
    // Each call builds a new link, but all of them add to the same counts.
    std::unique_ptr<LinkLayer> CreateLinkLayer() override {
        return std::make_unique<LinkLayer>(std::make_shared<FakeLinkImpl>(m_seen, m_start_result));
    }

private:
    std::shared_ptr<FakeLinkStart> m_seen;
    const uint32_t m_start_result;
};

constexpr uint32_t kStarted = 1;  // a fresh thread resumed
constexpr const char* kThreadReport = "the link's thread could not be created (14)";
constexpr const char* kDeliveryReport = "the delivery thread could not be created";

// Counts lines, not occurrences: a line that holds the text twice adds one. The tests use it to
// tell one report from none or from a repeated one.
size_t CountLines(const testsupport::OutputCapture& capture, const std::string& part) {
    size_t n = 0;
    for (const auto& line : capture.Lines())
        if (line.text.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace

// Activation (and so each connect call) and a switch of transport: a link whose thread,
// or a delivery thread that cannot be created fails at once with 6 and one report, the
// handle staying usable, instead of a silent 4 once the whole wait is over.
TEST(OrvClient, ALinkWhoseThreadCannotBeCreatedFailsAtOnceWithOneReport) {
    struct Case {
        const char* name;
        uint32_t startResult;
        bool deliveryFails;  // the delivery thread starts on demand: activation asks for it first
        uint32_t waitMs;
        int32_t expected;
        bool handleStays;
    };
    // The two failing rows are given a full minute, so a quick return can only mean that the
    // failure was noticed. The last row has to sit out its wait, hence the 50 ms.
    const Case cases[] = {
        {"thread not created", runtime::WorkerThread::kOutOfMemory, false, 60000, ORV_RESULT_INTERNAL, true},
        {"delivery thread not created", kStarted, true, 60000, ORV_RESULT_INTERNAL, true},
        {"started, never up", kStarted, false, 50, ORV_RESULT_LINK_DOWN, false},
    };
    // Switches the forced failures off however the test is left, including an ASSERT that returns
    // early; they would otherwise reach into later tests.
    struct FailuresEnd {
        ~FailuresEnd() { platform::failThreadCreationsForTesting(0); }
    } failuresEnd;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<OrvClient>(nullptr, nullptr);
        auto seen = std::make_shared<FakeLinkStart>();
        ASSERT_EQ(client->InstallFactory(std::make_shared<FakeLinkFactory>(seen, c.startResult), 0), ORV_RESULT_OK);
        const uint32_t h = ConnectionRegistry::Instance().Register(client);
        testsupport::OutputCapture capture;
        // Starts as non-zero, so that the 0 expected below proves that the failed call wrote it.
        uint16_t address = 7;
        const auto begin = std::chrono::steady_clock::now();
        // Armed only around the activation, so that no other thread creation in the test can use
        // up the failure.
        platform::failThreadCreationsForTesting(c.deliveryFails ? 1 : 0);
        EXPECT_EQ(OrvActivateLink(h, c.waitMs, &address), c.expected);
        platform::failThreadCreationsForTesting(0);
        // Far inside the wait: it did not run out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
        EXPECT_EQ(address, 0);
        // The delivery thread is asked for first, so when it fails the link's Activate() is never
        // reached.
        EXPECT_EQ(seen->activated.load(), c.deliveryFails ? 0 : 1);  // no link built without delivery
        EXPECT_EQ(CountLines(capture, kThreadReport), c.handleStays && !c.deliveryFails ? 1u : 0u);
        EXPECT_EQ(CountLines(capture, kDeliveryReport), c.deliveryFails ? 1u : 0u);
        EXPECT_EQ(CountLines(capture, "CreateThread() failed"), 0u);  // the queue leaves the report to its owner
        // A link that merely stays down costs the host its handle, while a thread that could not
        // be created leaves it usable. That is why only the latter rows disconnect below.
        EXPECT_EQ(static_cast<bool>(ConnectionRegistry::Instance().Find(h)), c.handleStays);
        if (c.handleStays) {
            // Nothing of the link is left running.
            EXPECT_FALSE(client->HasLink());
            // A started link must have been deactivated at least once; more often is allowed. In
            // the delivery row both counts are 0.
            EXPECT_GE(seen->deactivated.load(), seen->activated.load());
            EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
        }
    }

    // A switch to a transport whose link cannot start its thread.
    auto client = std::make_shared<OrvClient>(nullptr, nullptr);
    auto seen = std::make_shared<FakeLinkStart>();
    ASSERT_EQ(client->InstallFactory(std::make_shared<FakeLinkFactory>(seen, kStarted), 0), ORV_RESULT_OK);
    // Builds a link that starts well, so that the next InstallFactory() has something to replace.
    // Without a link it would only store the factory.
    ASSERT_TRUE(client->BuildLink());
    testsupport::OutputCapture capture;
    const auto begin = std::chrono::steady_clock::now();
    // The result of the switch is the new link's failure, reported at once despite the 60000 ms
    // wait. The old link does not come back: the client has no link afterwards.
    EXPECT_EQ(
        client->InstallFactory(std::make_shared<FakeLinkFactory>(seen, runtime::WorkerThread::kOutOfMemory), 60000),
        ORV_RESULT_INTERNAL);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(CountLines(capture, kThreadReport), 1u);
    EXPECT_FALSE(client->HasLink());
    // This client was never registered, so there is no handle to disconnect and it is shut down
    // directly.
    client->Shutdown();
}
