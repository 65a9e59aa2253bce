// Requests that wait while their connection ends, and a soak of host calls while the
// instrument fails in every way it can: every call keeps its bound and ends with a
// documented code, and nothing is left behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IntegrationSupport.h"
#include "process/ChildProcess.h"
#include "support/ResourceCount.h"

using namespace itest;
using SteadyClock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

int64_t MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// What a request that ended with one of the documented outcomes looks like.
bool RequestOutcomeDocumented(const Response& r) {
    switch (r.code) {
        case ORV_RESULT_OK:
        case ORV_RESULT_UNKNOWN_HANDLE:
        case ORV_RESULT_LINK_DOWN:
            return true;
        case ORV_RESULT_NO_RESPONSE:
            // A local error response: time-out or connection lost.
            return r.Result() == 4 || r.Result() == 13;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------
// Requests waiting when their connection ends.

constexpr uint16_t kRequestTimeoutS = 15;

struct Ended {
    Response response;
    SteadyClock::time_point at;
};

// Four requests that the instrument does not answer, each on its own thread; returns once
// all four have gone out.
std::vector<std::future<Ended>> FourPending(uint32_t h) {
    Recorder& rec = Recorder::Get();
    const size_t before = rec.With([&] { return rec.sent.size(); });
    std::vector<std::future<Ended>> pending;
    for (uint8_t id = 1; id <= 4; ++id) {
        pending.push_back(std::async(std::launch::async, [h, id] {
            Ended e{Request(h, 1, FiMessage(7, 1, id, kRequestTimeoutS)), {}};
            e.at = SteadyClock::now();
            return e;
        }));
    }
    auto requestsSent = [&] {
        size_t n = 0;
        for (size_t i = before; i < rec.sent.size(); ++i)
            if (rec.sent[i].size() >= 22 && rec.sent[i][15] == 1) ++n;
        return n >= 4;
    };
    EXPECT_TRUE(rec.WaitUntil(3000, requestsSent));
    return pending;
}

void ExpectAllLost(std::vector<std::future<Ended>>& pending, SteadyClock::time_point since) {
    for (auto& p : pending) {
        ASSERT_EQ(p.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        const Ended e = p.get();
        EXPECT_EQ(e.response.code, ORV_RESULT_NO_RESPONSE);
        EXPECT_EQ(e.response.Result(), 13);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - since).count(), 1000);
    }
}

uint32_t Connected(Sim& sim) {
    uint32_t h = 0;
    uint16_t a = 0;
    EXPECT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), nullptr, nullptr, &h, 9000), 0);
    EXPECT_EQ(OrvActivateLink(h, 5000, &a), 0);
    EXPECT_EQ(SetRawCallbacks(h, nullptr, OnSent), 0);
    return h;
}

}  // namespace

TEST(WaitingRequests, DisconnectEndsEveryOneAndReturnsAfterThem) {
    Sim sim({"--no-answer"});
    REQUIRE_SIM(sim);
    Recorder::Get().Reset();
    const uint32_t h = Connected(sim);
    auto pending = FourPending(h);
    const SteadyClock::time_point start = SteadyClock::now();
    ASSERT_EQ(OrvDisconnectLink(h), 0);
    const SteadyClock::time_point returned = SteadyClock::now();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - start).count(), 1000);
    // Every one had left the library before the call returned: its thread is done a few
    // instructions later (a request left waiting would take its 15 s).
    constexpr auto kGrace = std::chrono::milliseconds(50);
    for (auto& p : pending) ASSERT_EQ(p.wait_for(kGrace), std::future_status::ready);
    for (auto& p : pending) {
        const Ended e = p.get();
        EXPECT_EQ(e.response.code, ORV_RESULT_NO_RESPONSE);
        EXPECT_EQ(e.response.Result(), 13);
        EXPECT_LE(e.at, returned + kGrace);
    }
}

TEST(WaitingRequests, LinkLossEndsEveryOne) {
    Sim sim({"--no-answer"});
    REQUIRE_SIM(sim);
    Recorder::Get().Reset();
    const uint32_t h = Connected(sim);
    auto pending = FourPending(h);
    const SteadyClock::time_point start = SteadyClock::now();
    ASSERT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
    ExpectAllLost(pending, start);
    EXPECT_EQ(OrvDisconnectLink(h), 0);
}

// ---------------------------------------------------------------------------------------
// The fault soak.

namespace {

// ORV_SOAK_SECONDS, else two minutes, or 20 s in the slower sanitizer and Windows legs.
int SoakSeconds() {
    const char* text = std::getenv("ORV_SOAK_SECONDS");
    if (text != nullptr && *text != '\0') return std::max(1, std::atoi(text));
    return kSanitized || kWindows ? 20 : 120;
}

constexpr uint16_t kSoakTimeoutS = 2;
constexpr int64_t kSlackMs = 100;
constexpr int64_t kDisconnectBoundMs = 1000;
constexpr uint32_t kConnectTimeoutMs = 5000;
// Short enough that a frozen instrument is given up within seconds: the silence limit
// becomes 1500 ms plus the instrument's 2000 ms of grace.
constexpr uint32_t kLinkTimeMs = 3000;
constexpr uint32_t kStallMs = 5000;
constexpr int64_t kRecoveryMs = 20000;

// The stall case freezes the simulator with SIGSTOP (POSIX only; a Windows program cannot
// stop a host process).
constexpr bool kStallCase = !kWindows;

std::atomic<uint64_t> g_events{0};
extern "C" void ORV_CALL CountEvent(uint16_t, int32_t, const uint8_t*) {
    g_events.fetch_add(1);
}
extern "C" void ORV_CALL IgnoreState(uint16_t) {}

// The simulator on fixed ports, so that a restarted one takes over where the killed one was.
class SoakSim {
public:
    bool Start(const std::string& tcp, const std::string& udp, uint32_t session) {
        std::string error;
        m_child = process::ChildProcess::start(testsupport::SimProcess::Path(),
                                               {"--port", tcp, "--udp-port", udp, "--session", std::to_string(session)},
                                               &error);
        if (!m_child) return false;
        std::string line;
        if (!m_child->readLine(&line, 5000) || line.rfind("listening ", 0) != 0) return false;
        m_tcp = line.substr(line.rfind(':') + 1);
        if (!m_child->readLine(&line, 5000) || line.rfind("udp listening ", 0) != 0) return false;
        m_udp = line.substr(line.rfind(':') + 1);
        return true;
    }
    ~SoakSim() { Stop(); }

    std::string Command(const std::string& line) {
        if (!m_child || !m_child->writeInput(line + "\n")) return "error no simulator";
        std::string answer;
        while (m_child->readLine(&answer, 5000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
        return "error no answer";
    }
    // Hard where the platform lets a test do that, else by its own quit.
    void Kill() {
        if (!m_child) return;
        if (!kWindows)
            Signal("-KILL");
        else
            Command("quit");
        m_child->waitExit(5000, nullptr);
        m_child.reset();
    }
    void Stop() {
        if (!m_child) return;
        Command("quit");
        m_child->waitExit(5000, nullptr);
        m_child.reset();
    }
    bool Signal(const char* which) {
        if (!m_child) return false;
        std::string error;
        auto kill = process::ChildProcess::start("/bin/kill", {which, std::to_string(m_child->id())}, &error);
        int code = -1;
        return kill && kill->waitExit(5000, &code) && code == 0;
    }
    const std::string& Tcp() const { return m_tcp; }
    const std::string& Udp() const { return m_udp; }

private:
    std::unique_ptr<process::ChildProcess> m_child;
    std::string m_tcp, m_udp;
};

// Every host call's time against its bound, and every outcome against the documented ones.
class Tally {
public:
    void Call(const char* what, int64_t tookMs, int64_t boundMs, bool documented, int code) {
        calls.fetch_add(1);
        std::lock_guard<std::mutex> g(m_lock);
        m_worst_overrun = std::max(m_worst_overrun, tookMs - (boundMs - kSlackMs));
        if (tookMs > boundMs && m_faults.size() < 20)
            m_faults.push_back(std::string(what) + " took " + std::to_string(tookMs) + " ms, bound " +
                               std::to_string(boundMs) + " ms (during " + m_fault + ")");
        if (!documented && m_faults.size() < 20)
            m_faults.push_back(std::string(what) + " ended with undocumented " + std::to_string(code) + " (during " +
                               m_fault + ")");
    }
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_faults.size() < 20) m_faults.push_back(what + " (during " + m_fault + ")");
    }
    void Mismatch() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_faults.size() < 20)
            m_faults.push_back("a response with another request's payload (during " + m_fault + ")");
    }
    void SetFault(const std::string& fault) {
        std::lock_guard<std::mutex> g(m_lock);
        m_fault = fault;
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_faults;
    }
    int64_t WorstOverrunMs() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_worst_overrun;
    }

    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> answered{0};

private:
    std::mutex m_lock;
    int64_t m_worst_overrun = -1000000;
    std::vector<std::string> m_faults;
    std::string m_fault = "start";
};

constexpr int kRequestThreads = 3;

// One connection whose handle the host threads share; 0 while it is being replaced.
struct Connection {
    bool udp = false;
    std::atomic<uint32_t> handle{0};
    // The handle each request thread is inside a call on, 0 between calls.
    std::atomic<uint32_t> busy[kRequestThreads] = {};
};

// Tried again until it comes up: the instrument may be refusing or restarting.
uint32_t Open(Tally& tally, const std::string& tcp, const std::string& udp, bool overUdp) {
    const SteadyClock::time_point first = SteadyClock::now();
    for (;;) {
        uint32_t h = 0;
        uint16_t a = 0;
        SteadyClock::time_point start = SteadyClock::now();
        int32_t r = ORV_RESULT_OK;
        if (overUdp) {
            r = OrvConnectLinkUdp("127.0.0.1", udp.c_str(), kConnectTimeoutMs, CountEvent, IgnoreState, &h, &a,
                                  kLinkTimeMs);
            tally.Call("OrvConnectLinkUdp", MsSince(start), kConnectTimeoutMs + kSlackMs,
                       r == ORV_RESULT_OK || r == ORV_RESULT_LINK_DOWN, r);
        } else {
            r = OrvCreateLinkTcp("127.0.0.1", tcp.c_str(), CountEvent, IgnoreState, &h, kLinkTimeMs);
            tally.Call("OrvCreateLinkTcp", MsSince(start), kSlackMs, r == ORV_RESULT_OK, r);
            if (r == ORV_RESULT_OK) {
                start = SteadyClock::now();
                r = OrvActivateLink(h, kConnectTimeoutMs, &a);
                tally.Call("OrvActivateLink", MsSince(start), kConnectTimeoutMs + kSlackMs,
                           r == ORV_RESULT_OK || r == ORV_RESULT_LINK_DOWN, r);
            }
        }
        if (r == ORV_RESULT_OK) return h;
        if (h != 0) OrvDisconnectLink(h);
        if (MsSince(first) > kRecoveryMs) return 0;
    }
}

void Close(Tally& tally, uint32_t h) {
    const SteadyClock::time_point start = SteadyClock::now();
    const int32_t r = OrvDisconnectLink(h);
    tally.Call("OrvDisconnectLink", MsSince(start), kDisconnectBoundMs, r == ORV_RESULT_OK, r);
}

// Requests with their own handler byte, so that no two threads share a key; the
// instrument echoes the payload, which must be this request's.
void RequestLoop(Connection& c, uint8_t thread, Tally& tally, const std::atomic<bool>& stop) {
    for (uint32_t i = 0; !stop.load(); ++i) {
        const uint32_t h = c.handle.load();
        c.busy[thread].store(h);
        // Seen again after saying so: a call on a handle being disconnected began before.
        if (h == 0 || c.handle.load() != h) {
            c.busy[thread].store(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::vector<uint8_t> payload = {thread, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const SteadyClock::time_point start = SteadyClock::now();
        const Response r = Request(h, 1, FiMessage(7, 1, static_cast<uint8_t>(i), kSoakTimeoutS, payload, thread));
        c.busy[thread].store(0);
        tally.Call("OrvSendRequest", MsSince(start), kSoakTimeoutS * 1000 + kSlackMs, RequestOutcomeDocumented(r),
                   r.code);
        if (r.code == ORV_RESULT_OK) {
            tally.answered.fetch_add(1);
            if (r.length != 11 || r.bytes[5] != thread ||
                !std::equal(payload.begin(), payload.end(), r.bytes.begin() + 8))
                tally.Mismatch();
        } else if (r.code != ORV_RESULT_NO_RESPONSE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // down: no busy loop
        }
    }
}

void EventLoop(Connection& c, Tally& tally, const std::atomic<bool>& stop) {
    const std::vector<uint8_t> event = FiMessage(7, 3, 1, 0, {1, 2, 3, 4});
    while (!stop.load()) {
        const uint32_t h = c.handle.load();
        if (h != 0) {
            const SteadyClock::time_point start = SteadyClock::now();
            const int32_t r = OrvSendEvent(h, 1, static_cast<uint32_t>(event.size()), event.data(), 0);
            tally.Call("OrvSendEvent", MsSince(start), kSlackMs,
                       r == ORV_RESULT_OK || r == ORV_RESULT_UNKNOWN_HANDLE || r == ORV_RESULT_LINK_DOWN, r);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Both connections answer a request again.
bool Recovered(Connection (&connections)[2]) {
    const SteadyClock::time_point start = SteadyClock::now();
    for (Connection& c : connections) {
        for (;;) {
            const uint32_t h = c.handle.load();
            if (h != 0 && Request(h, 1, FiMessage(7, 1, 0, 1, {}, 0xEE)).code == ORV_RESULT_OK) break;
            if (MsSince(start) > kRecoveryMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

}  // namespace

TEST(FaultSoak, HostCallsKeepTheirBoundsThroughInstrumentFaults) {
    const int seconds = SoakSeconds();
    uint32_t session = 7000;
    auto sim = std::make_unique<SoakSim>();
    if (!sim->Start("0", "0", session)) GTEST_SKIP() << "cannot start the simulator";
    const std::string tcp = sim->Tcp(), udp = sim->Udp();
    Tally tally;

    // Warm up: pools, the allocator and the simulator settle before the baseline.
    for (bool overUdp : {false, true}) {
        const uint32_t h = Open(tally, tcp, udp, overUdp);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(Request(h, 1, FiMessage(7, 1, 0, 2, {1})).code, ORV_RESULT_OK);
        Close(tally, h);
    }
    const int threads = testsupport::countThreads();
    const int descriptors = testsupport::countOpenDescriptors();

    sim->Command("rate 20");
    sim->Command("delay 20");  // responses stay pending long enough for the faults to meet them
    Connection connections[2];
    connections[1].udp = true;
    for (Connection& c : connections) {
        c.handle.store(Open(tally, tcp, udp, c.udp));
        ASSERT_NE(c.handle.load(), 0u);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (Connection& c : connections) {
        for (uint8_t t = 0; t < kRequestThreads; ++t)
            hosts.emplace_back(RequestLoop, std::ref(c), t, std::ref(tally), std::cref(stop));
        hosts.emplace_back(EventLoop, std::ref(c), std::ref(tally), std::cref(stop));
    }

    const std::vector<std::string> faults = {"drop", "reboot", "refuse", "burst", "stall", "kill", "disconnect"};
    const SteadyClock::time_point start = SteadyClock::now();
    int cycles = 0;
    bool recovered = true;
    for (size_t f = 0; recovered && MsSince(start) < seconds * 1000LL; f = (f + 1) % faults.size()) {
        const std::string& fault = faults[f];
        if (fault == "stall" && !kStallCase) continue;
        tally.SetFault(fault);
        if (fault == "drop") {
            sim->Command("drop all");
            sim->Command("udp drop all");
        } else if (fault == "reboot") {
            sim->Command("reboot");
        } else if (fault == "refuse") {
            sim->Command("refuse 700");
            sim->Command("drop all");
        } else if (fault == "burst") {
            sim->Command("burst 300");
        } else if (fault == "stall") {
            // Frozen past the silence limit: the links give up and reconnect once it wakes.
            ASSERT_TRUE(sim->Signal("-STOP"));
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
            ASSERT_TRUE(sim->Signal("-CONT"));
        } else if (fault == "kill") {
            sim->Kill();
            sim = std::make_unique<SoakSim>();
            session += 1000;
            ASSERT_TRUE(sim->Start(tcp, udp, session)) << "cannot restart the simulator on " << tcp << "/" << udp;
            sim->Command("rate 20");
            sim->Command("delay 20");
        } else if (fault == "disconnect") {
            // Disconnected while its threads are inside calls on the handle, then replaced.
            for (Connection& c : connections) {
                const uint32_t old = c.handle.exchange(0);
                if (old != 0) {
                    Close(tally, old);
                    // Whoever was inside a call on it has left, give or take the few
                    // instructions from the call's return to saying so.
                    const SteadyClock::time_point closed = SteadyClock::now();
                    for (auto& b : c.busy)
                        while (b.load() == old && MsSince(closed) < 50) std::this_thread::yield();
                    for (auto& b : c.busy)
                        if (b.load() == old) tally.Note("a request still inside the library after OrvDisconnectLink");
                }
                c.handle.store(Open(tally, tcp, udp, c.udp));
            }
        }
        ++cycles;
        recovered = Recovered(connections);
        EXPECT_TRUE(recovered) << "no answers within " << kRecoveryMs << " ms after " << fault;
    }

    stop.store(true);
    for (auto& t : hosts) t.join();
    for (Connection& c : connections) {
        const uint32_t h = c.handle.exchange(0);
        if (h != 0) Close(tally, h);
    }

    const int threadsAfter = testsupport::countThreads();
    const int descriptorsAfter = testsupport::countOpenDescriptors();
    const auto per100 = [&](int before, int after) { return cycles == 0 ? 0.0 : (after - before) * 100.0 / cycles; };
    std::printf(
        "fault soak: %d s, %d cycles, %llu calls (%llu answered), %llu events received, worst overrun %lld ms "
        "past the time-out, threads %d -> %d (%.1f per 100 cycles), descriptors %d -> %d (%.1f per 100 "
        "cycles)\n",
        seconds, cycles, static_cast<unsigned long long>(tally.calls.load()),
        static_cast<unsigned long long>(tally.answered.load()), static_cast<unsigned long long>(g_events.load()),
        static_cast<long long>(tally.WorstOverrunMs()), threads, threadsAfter, per100(threads, threadsAfter),
        descriptors, descriptorsAfter, per100(descriptors, descriptorsAfter));
    RecordProperty("cycles", cycles);
    RecordProperty("calls", static_cast<int>(tally.calls.load()));
    RecordProperty("worst_overrun_ms", static_cast<int>(tally.WorstOverrunMs()));

    for (const std::string& fault : tally.Faults()) ADD_FAILURE() << fault;
    EXPECT_GT(tally.answered.load(), 0u);
    if (threads >= 0) {
        EXPECT_EQ(threadsAfter, threads);
    }
    if (descriptors >= 0) {
        EXPECT_EQ(descriptorsAfter, descriptors);
    }
}
