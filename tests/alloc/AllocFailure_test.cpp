// A failed allocation anywhere in a host session must not crash the process: the session
// program (AllocSession.cpp) runs against orv-sim on loopback once to count the session's
// allocations, then once for each of them with that one failing. Every run must end by
// itself with every call's code one its header documents: no signal, no abort (an
// exception out of a destructor or a worker ends in std::terminate), no hang.
//
// What holds for allocations on the library's own threads: the thread reports the
// failure and goes on, or its link ends and is rebuilt; either way the host's calls
// return within their waits with documented codes (a request may then end with its
// time-out, an activation with 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvclient/orvclient.h"
#include "process/ChildProcess.h"
#include "support/SimProcess.h"

namespace {

// One session is over well within this (activation 3 s, two requests of 2 s, the event
// wait 1.5 s and a disconnect); a run still going then hangs.
constexpr uint32_t kRunBoundMs = 30000;

struct SessionRun {
    uint64_t failAt = 0;
    int exitCode = -1;  // 128 + signal for a signal; -1 when it did not end in time
    std::string result;              // the "session ..." line without its first word
    std::deque<std::string> output;  // the last lines, for a failure's message
};

std::string Field(const std::string& result, const std::string& key) {
    const size_t at = result.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 1;
    return result.substr(from, result.find(' ', from) - from);
}

// Which allocations a run counts and fails: operator new's, or the C library's (see
// AllocSession.cpp).
enum class Allocator { New, Malloc };

SessionRun RunSession(const testsupport::SimProcess& sim, Allocator allocator, uint64_t failAt) {
    SessionRun run;
    run.failAt = failAt;
    std::string error;
    std::vector<std::string> arguments{sim.Host(), sim.TcpPort(), std::to_string(failAt)};
    if (allocator == Allocator::Malloc) arguments.push_back("malloc");
    const std::unique_ptr<process::ChildProcess> child =
        process::ChildProcess::start(ORV_ALLOC_SESSION_PATH, arguments, &error);
    if (!child) {
        run.output.push_back("cannot start the session: " + error);
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
    const auto left = [&end] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        return static_cast<uint32_t>(std::max<int64_t>(ms, 0));
    };
    std::string line;
    while (child->readLine(&line, left())) {
        if (line.rfind("session ", 0) == 0) run.result = line.substr(8);
        run.output.push_back(line);
        if (run.output.size() > 12) run.output.pop_front();
    }
    if (!child->waitExit(left(), &run.exitCode)) run.exitCode = -1;  // the destructor kills it
    return run;
}

std::vector<int> Codes(const SessionRun& run) {
    std::vector<int> codes;
    const std::string text = Field(run.result, "codes");
    for (size_t at = 0; at < text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        codes.push_back(std::stoi(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return codes;
}

// A request or an event sent that answered 6 met the failed allocation on the host's
// own thread and said so: it must leave the connection as it was, so every later call of
// the session succeeds (a request that left its key taken, say, would fail the next one).
bool LaterCallsSucceed(const std::vector<int>& codes) {
    constexpr size_t kFirstRequest = 2, kDisconnect = 5;
    if (codes.size() != kDisconnect + 1) return false;
    for (size_t c = kFirstRequest; c < kDisconnect; ++c) {
        if (codes[c] != ORV_RESULT_INTERNAL) continue;
        for (size_t later = c + 1; later <= kDisconnect; ++later)
            if (codes[later] != ORV_RESULT_OK) return false;
        return true;
    }
    return true;
}

std::string Describe(const SessionRun& run) {
    std::string text = "allocation " + std::to_string(run.failAt) + ": ";
    if (run.exitCode == -1)
        text += "did not end within " + std::to_string(kRunBoundMs) + " ms";
    else if (run.exitCode >= 128)
        text += "ended by signal " + std::to_string(run.exitCode - 128);
    else
        text += "exit " + std::to_string(run.exitCode);
    text += "\n";
    for (const std::string& line : run.output) text += "    " + line + "\n";
    return text;
}

unsigned Jobs() {
    const char* fromEnvironment = std::getenv("ORV_ALLOC_JOBS");
    if (fromEnvironment != nullptr && std::atoi(fromEnvironment) > 0) return static_cast<unsigned>(std::atoi(fromEnvironment));
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void FailEachAllocation(Allocator allocator) {
    testsupport::SimProcess sim({"--no-udp", "--event-rate", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Failure();

    // The session as it goes without a failure: every call succeeds, and it says how many
    // allocations it makes.
    const SessionRun counted = RunSession(sim, allocator, 0);
    ASSERT_EQ(counted.exitCode, 0) << Describe(counted);
    ASSERT_EQ(Field(counted.result, "codes"), "0,0,0,0,0,0") << Describe(counted);
    ASSERT_EQ(Field(counted.result, "events"), "1") << Describe(counted);
    const uint64_t allocations = std::stoull(Field(counted.result, "allocations"));
    ASSERT_GT(allocations, 0u);

    // Threads make the count differ a little from run to run: a margin covers a session
    // that allocates a few more.
    const uint64_t last = allocations + allocations / 10 + 5;
    std::atomic<uint64_t> next{1};
    std::mutex lock;
    std::vector<SessionRun> runs;
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < Jobs(); ++j) {
        workers.emplace_back([&] {
            for (uint64_t n; (n = next.fetch_add(1)) <= last;) {
                SessionRun run = RunSession(sim, allocator, n);
                std::lock_guard<std::mutex> g(lock);
                runs.push_back(std::move(run));
            }
        });
    }
    for (std::thread& w : workers) w.join();
    std::sort(runs.begin(), runs.end(), [](const SessionRun& a, const SessionRun& b) { return a.failAt < b.failAt; });

    // What the failures led to, for the log: the codes of the six calls, by how often.
    std::map<std::string, int> outcomes;
    int failedAllocations = 0;
    for (const SessionRun& run : runs) {
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
        if (Field(run.result, "failed") != "1") continue;
        EXPECT_TRUE(LaterCallsSucceed(Codes(run))) << Describe(run);
        ++failedAllocations;
        ++outcomes[Field(run.result, "codes")];
    }
    std::printf("session of %llu %s allocations; %d of %zu runs failed one:\n",
                static_cast<unsigned long long>(allocations), allocator == Allocator::New ? "operator new" : "malloc",
                failedAllocations, runs.size());
    for (const auto& [codes, count] : outcomes) std::printf("  %4d  codes %s\n", count, codes.c_str());
    // The counted allocations were reached: nearly every run failed one.
    EXPECT_GE(static_cast<uint64_t>(failedAllocations), allocations * 9 / 10);
}

}  // namespace

TEST(AllocFailure, NoFailedOperatorNewOfASessionCrashesTheProcess) {
    FailEachAllocation(Allocator::New);
}

// Also the allocations of the C library on the library's behalf: a thread that cannot be
// made, among others.
TEST(AllocFailure, NoFailedMallocOfASessionCrashesTheProcess) {
    FailEachAllocation(Allocator::Malloc);
}
