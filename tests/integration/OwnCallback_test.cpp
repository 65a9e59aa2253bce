// A callback that would end its own connection (disconnect it, or activate it again, which
// drops it when no address comes) is refused with ORV_RESULT_WRONG_THREAD and a report:
// the connection goes on, and a host thread can still use it and disconnect it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "IntegrationSupport.h"
#include "support/Eventually.h"

using namespace itest;

namespace {

// Each test publishes a handle in process-wide atomics, provokes a callback through the simulator,
// and lets that callback make a library call and store its code. The test thread polls for that
// code, with -100 meaning that no call has returned yet. Handles and flags are taken by exchange,
// so a callback that fires repeatedly acts once. Results must therefore be reset before a callback
// is armed, and arming must come before whatever provokes it.
enum class Where { Event, State, RawReceive, TraceSink };
enum class Call { Disconnect, Activate };

// Armed is the gate: the other fields are set before it, so a callback that takes it sees this
// round's handle, place and call.
struct OwnCall {
    std::atomic<uint32_t> handle{0};
    std::atomic<Where> where{Where::Event};
    std::atomic<Call> call{Call::Disconnect};
    std::atomic<bool> armed{false};
    std::atomic<int32_t> result{-100};
    std::atomic<bool> refusalTraced{false};
} g_own;

// In the chosen callback, once: the call on the callback's own connection.
void CallOwn(Where where) {
    // The place is compared first, so a callback of another kind does not use up the arming.
    // Clearing the flag before the call also stops recursion when the refusal's trace enters the
    // sink again.
    if (g_own.where.load() != where || !g_own.armed.exchange(false)) return;
    uint16_t address = 0;
    const uint32_t h = g_own.handle.load();
    g_own.result.store(g_own.call.load() == Call::Disconnect ? OrvDisconnectLink(h) : OrvActivateLink(h, 0, &address));
}

extern "C" void ORV_CALL OwnEvent(uint16_t, int32_t, const uint8_t*) {
    CallOwn(Where::Event);
}
extern "C" void ORV_CALL OwnState(uint16_t address) {
    // Address 0 reports a link that is down; the call waits for the report that brings an address.
    if (address != 0) CallOwn(Where::State);
}
extern "C" void ORV_CALL OwnReceived(uint32_t, const uint8_t*, uint32_t*, const uint8_t**) {
    CallOwn(Where::RawReceive);
}
extern "C" void ORV_CALL OwnTrace(uint32_t, uint16_t, uint32_t length, const uint8_t* data) {
    // Records too short to hold text give an empty string, which never matches.
    if (TraceText(std::vector<uint8_t>(data, data + length)).find("refused") != std::string::npos)
        g_own.refusalTraced.store(true);
    CallOwn(Where::TraceSink);
}

bool WaitResult(int timeoutMs) {
    return testsupport::Eventually(static_cast<unsigned>(timeoutMs), [] { return g_own.result.load() != -100; });
}

const char* Name(Where where) {
    switch (where) {
        case Where::Event: return "event";
        case Where::State: return "state";
        case Where::RawReceive: return "raw receive";
        case Where::TraceSink: return "trace sink";
    }
    return "?";
}

}  // namespace

TEST(OwnCallback, EndingItsOwnConnectionIsRefusedAndTheConnectionGoesOn) {
    Sim sim;
    REQUIRE_SIM(sim);
    // Two calls in four places make eight rounds, each on a fresh connection to the same
    // simulator.
    for (Call call : {Call::Disconnect, Call::Activate}) {
        for (Where where : {Where::Event, Where::State, Where::RawReceive, Where::TraceSink}) {
            SCOPED_TRACE(std::string(Name(where)) + (call == Call::Disconnect ? ", disconnect" : ", activate"));
            g_own.where.store(where);
            g_own.call.store(call);
            // A code left from the previous round would end the wait at once.
            g_own.result.store(-100);
            g_own.refusalTraced.store(false);
            uint32_t h = 0;
            uint16_t a = 0;
            ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OwnEvent, OwnState, &h, 9000), ORV_RESULT_OK);
            // Stored before activation, because state, raw and trace callbacks can already run
            // inside OrvActivateLink.
            g_own.handle.store(h);
            ASSERT_EQ(SetRawCallbacks(h, OwnReceived, nullptr), ORV_RESULT_OK);
            // A sink that hears every trace, the refusal's own included.
            ASSERT_EQ(SetClientTraceCallbacks(h, nullptr, OwnTrace), ORV_RESULT_OK);
            // Activation itself provokes the other three callbacks, so they are armed ahead of it;
            // an event has to be asked for and is armed later.
            g_own.armed.store(where != Where::Event);
            ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
            if (where == Where::Event) {
                // Armed before the command, or the event could pass unused and the wait would run
                // out.
                g_own.armed.store(true);
                EXPECT_EQ(sim.Command("event").rfind("ok", 0), 0u);
            }
            ASSERT_TRUE(WaitResult(5000));
            EXPECT_EQ(g_own.result.load(), ORV_RESULT_WRONG_THREAD);
            // Not traced back into the sink that made the call.
            EXPECT_EQ(g_own.refusalTraced.load(), where != Where::TraceSink);

            // Nothing was ended: the connection still answers, and a host thread ends it.
            const Response r = Request(h, 1, FiMessage(7, 1, 1, 5, {1, 2, 3}));
            EXPECT_EQ(r.code, ORV_RESULT_OK);
            EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
            // The unknown handle shows that the disconnect before it really removed the
            // connection.
            EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_UNKNOWN_HANDLE);
        }
    }
}

namespace {
std::atomic<uint32_t> g_other{0};
std::atomic<int32_t> g_other_result{-100};
extern "C" void ORV_CALL DisconnectOther(uint16_t, int32_t, const uint8_t*) {
    // The exchange leaves 0 behind, so a second event cannot overwrite the first result with
    // ORV_RESULT_UNKNOWN_HANDLE.
    if (const uint32_t other = g_other.exchange(0)) g_other_result.store(OrvDisconnectLink(other));
}
}  // namespace

TEST(OwnCallback, ACallbackStillEndsAnotherConnection) {
    Sim sim;
    REQUIRE_SIM(sim);
    uint32_t mine = 0, other = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), DisconnectOther, nullptr, &mine, 9000), ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(mine, 5000, &a), ORV_RESULT_OK);
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, nullptr, &other, 9000), ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(other, 5000, &a), ORV_RESULT_OK);
    // Reset before the handle is published; the other way round could wipe out a result already
    // stored.
    g_other_result.store(-100);
    g_other.store(other);
    EXPECT_EQ(sim.Command("event").rfind("ok", 0), 0u);
    // If nothing arrives within five seconds the result is still -100 and the check after the loop
    // fails.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_other_result.load() == -100 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_other_result.load(), ORV_RESULT_OK);
    EXPECT_EQ(OrvDisconnectLink(other), ORV_RESULT_UNKNOWN_HANDLE);
    EXPECT_EQ(OrvDisconnectLink(mine), ORV_RESULT_OK);
}

namespace {
// The strings are not atomic: they are written before the non-zero handle is stored, and the
// callback reads them only after taking that handle.
struct Reconnect {
    std::atomic<uint32_t> handle{0};
    std::atomic<int32_t> result{-100};
    std::string host, port;
} g_reconnect;
// Link down: connecting the same live handle again would drop the connection.
extern "C" void ORV_CALL ReconnectOnLoss(uint16_t address) {
    if (address != 0) return;
    // Losses reported before the test publishes the handle find 0 and are ignored.
    uint32_t h = g_reconnect.handle.exchange(0);
    if (h == 0) return;
    uint16_t a = 0;
    g_reconnect.result.store(
        OrvConnectLinkUdp(g_reconnect.host.c_str(), g_reconnect.port.c_str(), 0, nullptr, nullptr, &h, &a, 0));
}
}  // namespace

TEST(OwnCallback, ConnectingItsOwnDownConnectionAgainIsRefused) {
    Sim sim;
    REQUIRE_SIM(sim);
    g_reconnect.host = sim.Host();
    g_reconnect.port = sim.UdpPort();
    g_reconnect.result.store(-100);
    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, ReconnectOnLoss, &h, 9000), ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK);
    // Published only once the link is up, so the drop that follows is the loss the callback acts
    // on.
    g_reconnect.handle.store(h);
    EXPECT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_reconnect.result.load() == -100 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_reconnect.result.load(), ORV_RESULT_WRONG_THREAD);
    // The connection reconnects by itself and stays the host's to end.
    uint16_t again = 0;
    // Passes the existing handle from the host thread, the kind of call refused inside the
    // callback.
    EXPECT_EQ(OrvConnectLinkEx(sim.Host(), sim.TcpPort(), 5000, nullptr, nullptr, &h, &again, 9000), ORV_RESULT_OK);
    EXPECT_NE(again, 0);
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
}
