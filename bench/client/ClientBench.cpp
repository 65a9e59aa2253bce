// The host library end to end, through its public header, against the benchmarks' own
// instrument (bench-instrument, a process of its own on loopback), next to raw clients
// doing the same exchanges with the same instrument in the same run:
//   - request round trip over TCP and UDP: library and raw ping-pong of the same bytes,
//     interleaved in blocks, medians and p99s;
//   - D-Events per second to a host callback, the instrument writing many frames per send,
//     against a raw reader with one frame per send (and both at one frame per send);
//   - requests per second with 8 host threads on one connection against one thread and
//     against a raw client keeping 8 requests outstanding, in alternating rounds (medians);
//   - threads and resident memory per idle connection, with 100 open;
//   - with --sim, D-Events from orv-sim, batched and not.
// Pinning is done from outside (taskset); scripts/bench-all.sh runs it both ways.
// Usage: bench_client [--instrument PATH] [--sim PATH] [--quick] [--only round-trip|events|threads|idle]
// (--only runs one group of figures, for a profiler)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandChild.h"
#include "ProcessFigures.h"
#include "RawClient.h"
#include "Report.h"
#include "orvclient/orvclient.h"
#include "process/ChildProcess.h"
#include "platform/Socket.h"

using Clock = std::chrono::steady_clock;
using benchsupport::Figure;
using benchsupport::Stats;
using benchsupport::Summarize;

namespace {

using benchsupport::ResidentKiB;
using benchsupport::Threads;

constexpr uint32_t kPayload = 32;  // request and event payload bytes
// With this batch size, the full run's 500000 events go out in 500 sends instead of 500000.
constexpr uint32_t kBatch = 1000;  // frames per send of the batching instrument

double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Exits with status 2, the same as a bad command line. Being noreturn, it spares Connect and
// RawEvents a path for carrying on after a failure.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_client: %s\n", what.c_str());
    std::exit(2);
}

// The instrument and the simulator as child processes.
class Child : public benchsupport::CommandChild {
public:
    Child(const std::string& path, const std::vector<std::string>& args, int portLines)
        : CommandChild("bench_client", path, args, portLines) {}
};

// These four belong to whichever measurement is running, so two event measurements cannot overlap.
// LibraryEvents and SimEvents zero the count and then set the target before they ask for a burst,
// because the callback may run as soon as the burst is requested.
std::atomic<uint64_t> g_events{0};
// The starting value is the largest 64-bit number, a target no real count reaches, so nothing is
// notified until a measurement sets its own.
std::atomic<uint64_t> g_events_wanted{~0ull};
std::mutex g_events_lock;
std::condition_variable g_events_done;

// Runs once per event and is part of what is being measured, so the usual path is a single relaxed
// increment with no lock. Only the event that lands exactly on the target wakes the waiter: with a
// target of 100, the hundredth call gets 99 back from fetch_add, and 99 + 1 matches.
extern "C" void ORV_CALL CountEvent(uint16_t, int32_t, const uint8_t*) {
    if (g_events.fetch_add(1, std::memory_order_relaxed) + 1 == g_events_wanted.load(std::memory_order_relaxed)) {
        // The count is raised outside the lock, so taking it here closes a gap: a waiter that has
        // just seen too low a count is either still holding the lock or already asleep, and the
        // notification cannot fall in between.
        std::lock_guard<std::mutex> g(g_events_lock);
        g_events_done.notify_all();
    }
}

// Returns false if the limit passes with fewer than count events. The caller must have set
// g_events_wanted to the same count beforehand, since the callback notifies at that number only.
bool WaitEvents(uint64_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(g_events_lock);
    // The test is "at least" rather than "equal", so events beyond the target do not make the wait
    // miss it. It also succeeds at once when the burst was over before the wait began.
    return g_events_done.wait_for(g, limit, [&] { return g_events.load() >= count; });
}

// Returns an activated link or ends the process, so callers never check the handle. They do have
// to pass it to OrvDisconnectLink when done. A null events pointer is used for links that only
// carry requests or stay idle.
uint32_t Connect(const char* port, bool udp, EventCallback events, uint16_t* address = nullptr) {
    uint32_t h = 0;
    uint16_t a = 0;
    const int32_t r = udp ? OrvCreateLinkUdp("127.0.0.1", port, events, nullptr, &h, ORV_DEFAULT_LINK_TIME_MS)
                          : OrvCreateLinkTcp("127.0.0.1", port, events, nullptr, &h, ORV_DEFAULT_LINK_TIME_MS);
    // The order matters: the handle is activated only once creation has succeeded, and the address
    // is read only after activation has filled it in.
    if (r != ORV_RESULT_OK || OrvActivateLink(h, 5000, &a) != ORV_RESULT_OK)
        Fail(udp ? "cannot connect over UDP" : "cannot connect over TCP");
    if (address != nullptr) *address = a;
    return h;
}

// Library and raw round trips in alternating blocks, so that both see the same machine.
template <typename Raw>
void RoundTrips(const char* transport, uint32_t handle, Raw& raw, uint16_t rawFrom, int blocks, int block) {
    // Both sides carry these same request bytes. The raw client's packet is wrapped once here,
    // outside the timed loops, so building it adds nothing to the baseline.
    const std::vector<uint8_t> request = benchsupport::FiRequest(0, kPayload);
    const std::vector<uint8_t> packet =
        benchsupport::MakePacket(0, 1, rawFrom, request.data(), static_cast<uint32_t>(request.size()));
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    std::vector<double> library, baseline;
    int failures = 0;
    // With 10 blocks of 500 this makes 11 passes, and 5000 samples remain for each side. The
    // warm-up pass is left out of the samples, but its failures still count.
    for (int b = -1; b < blocks; ++b) {  // block -1 warms both up
        for (int i = 0; i < block; ++i) {
            uint32_t length = 0;
            const auto start = Clock::now();
            const int32_t r = OrvSendRequest(handle, 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                                             response.data(), 0);
            const auto end = Clock::now();
            if (r != ORV_RESULT_OK) ++failures;
            if (b >= 0) library.push_back(Us(end - start));
        }
        for (int i = 0; i < block; ++i) {
            const auto start = Clock::now();
            const uint32_t n = raw.RoundTrip(packet);
            const auto end = Clock::now();
            if (n == 0) ++failures;
            if (b >= 0) baseline.push_back(Us(end - start));
        }
    }
    // Failures are reported on stderr and do not stop the run, so the figures below are printed
    // either way.
    if (failures != 0) std::fprintf(stderr, "bench_client: %d %s round trips failed\n", failures, transport);
    const Stats l = Summarize(library), r = Summarize(baseline);
    const std::string name =
        std::string("request round trip ") + transport + ", " + std::to_string(kPayload) + "-byte payload";
    Figure((name + ", median").c_str(), l.median, r.median, "us");
    Figure((name + ", p99").c_str(), l.p99, r.p99, "us");
}

// D-Events from the instrument to a library callback, count of them, batch frames a send.
double LibraryEvents(Child& instrument, uint32_t count, uint32_t batch) {
    uint16_t address = 0;
    const uint32_t h = Connect(instrument.Port(0), false, CountEvent, &address);
    // Events are addressed to this link by the address it got on activation, which is why every
    // burst command starts with it.
    const std::string target = std::to_string(address) + " ";
    g_events.store(0);
    g_events_wanted.store(100);
    instrument.Command("burst " + target + "100 " + std::to_string(batch));  // warm-up
    WaitEvents(100, std::chrono::seconds(10));
    // Reset only after the warm-up wait, so that its 100 events are not taken for part of the
    // timed burst.
    g_events.store(0);
    g_events_wanted.store(count);
    const auto start = Clock::now();
    // Send and Answer are used separately here, unlike the warm-up's Command, so that the clock
    // can stop when the events have reached the callback and not when the instrument has replied.
    instrument.Send("burst " + target + std::to_string(count) + " " + std::to_string(batch) + " " +
                    std::to_string(kPayload));
    const bool all = WaitEvents(count, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The reply must still be collected before the next command, or that command would find this
    // one's answer waiting.
    instrument.Answer();
    const uint64_t got = g_events.load();
    OrvDisconnectLink(h);
    if (!all)
        std::fprintf(stderr, "bench_client: %llu of %u events arrived\n", static_cast<unsigned long long>(got), count);
    return static_cast<double>(got) / seconds;
}

// The baseline for LibraryEvents: the same warm-up and burst commands, but the events are read on
// the calling thread by ReadEvents, with no callback or wake-up between threads.
double RawEvents(Child& instrument, uint32_t count, uint32_t batch) {
    benchsupport::RawTcpClient raw;
    if (!raw.Connect(static_cast<uint16_t>(std::atoi(instrument.Port(0))))) Fail("raw client cannot connect");
    const std::string target = std::to_string(raw.Address()) + " ";
    instrument.Send("burst " + target + "100 " + std::to_string(batch));
    raw.ReadEvents(100);
    instrument.Answer();
    const auto start = Clock::now();
    instrument.Send("burst " + target + std::to_string(count) + " " + std::to_string(batch) + " " +
                    std::to_string(kPayload));
    const uint64_t got = raw.ReadEvents(count);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    instrument.Answer();
    return static_cast<double>(got) / seconds;
}

// All threads share one handle, while each has its own request and response buffers, so parallel
// calls do not write into the same memory. The time runs from before the first thread starts until
// the last has joined, so starting the threads is included.
double Requests(uint32_t handle, int threads, int perThread) {
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing t while the workers
        // start.
        workers.emplace_back([&, t] {
            const std::vector<uint8_t> request = benchsupport::FiRequest(static_cast<uint8_t>(t), kPayload);
            std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
            for (int i = 0; i < perThread; ++i) {
                uint32_t length = 0;
                if (OrvSendRequest(handle, 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                                   response.data(), 0) != ORV_RESULT_OK)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures.load() != 0) std::fprintf(stderr, "bench_client: %d parallel requests failed\n", failures.load());
    // The total counts attempted requests: 8 threads of 2000 that take 2 seconds give 16000 / 2 =
    // 8000 per second.
    return threads * perThread / seconds;
}

// orv-sim's own burst, one frame per send and batched, both into the library.
void SimEvents(const std::string& simPath, uint32_t count) {
    Child sim(simPath, {"--port", "0", "--no-udp", "--event-from", "1"}, 1);
    // Two characters for each payload byte, so 64 of them stand for the 32 bytes the other event
    // figures use.
    const std::string payload(kPayload * 2, 'a');
    // Indexed by the loop variable: [0] holds the rate at one frame per send, [1] the batched
    // rate.
    double rates[2] = {};
    for (int batched = 0; batched < 2; ++batched) {
        const uint32_t h = Connect(sim.Port(0), false, CountEvent);
        // The suffix goes on the warm-up burst as well, so the simulator is already sending in the
        // measured way when the clock starts.
        const std::string batch = batched ? " batch " + std::to_string(kBatch) : "";
        g_events.store(0);
        g_events_wanted.store(100);
        sim.Command("burst 100 1 " + payload + batch);
        WaitEvents(100, std::chrono::seconds(10));
        g_events.store(0);
        g_events_wanted.store(count);
        const auto start = Clock::now();
        sim.Send("burst " + std::to_string(count) + " 1 " + payload + batch);
        const bool all = WaitEvents(count, std::chrono::seconds(60));
        rates[batched] =
            static_cast<double>(g_events.load()) / std::chrono::duration<double>(Clock::now() - start).count();
        sim.Answer();
        if (!all)
            std::fprintf(stderr, "bench_client: orv-sim: %llu of %u events arrived\n",
                         static_cast<unsigned long long>(g_events.load()), count);
        OrvDisconnectLink(h);
    }
    Figure("D-Events/s from orv-sim: 1000 frames/send vs 1 frame/send", rates[1], rates[0], "/s");
}

}  // namespace

int main(int argc, char** argv) {
    std::string instrumentPath, simPath;
#ifdef ORV_INSTRUMENT_PATH
    instrumentPath = ORV_INSTRUMENT_PATH;
#endif
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--instrument" && i + 1 < argc)
            instrumentPath = argv[++i];
        else if (a == "--sim" && i + 1 < argc)
            simPath = argv[++i];
        else if (a == "--quick")
            quick = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_client [--instrument PATH] [--sim PATH] [--quick] "
                         "[--only round-trip|events|threads|idle]\n");
            return 2;
        }
    }
    const auto wanted = [&only](const char* group) { return only.empty() || only == group; };
    platform::socketStartup();
    {
        Child instrument(instrumentPath, {}, 2);
        const uint16_t tcpPort = static_cast<uint16_t>(std::atoi(instrument.Port(0)));
        const uint16_t udpPort = static_cast<uint16_t>(std::atoi(instrument.Port(1)));
        const int blocks = quick ? 2 : 10, block = 500;

        if (wanted("round-trip")) {
            uint16_t address = 0;
            const uint32_t h = Connect(instrument.Port(0), false, nullptr, &address);
            benchsupport::RawTcpClient raw;
            if (!raw.Connect(tcpPort)) Fail("raw client cannot connect");
            RoundTrips("TCP", h, raw, raw.Address(), blocks, block);
            OrvDisconnectLink(h);
        }
        if (wanted("round-trip")) {
            const uint32_t h = Connect(instrument.Port(1), true, nullptr);
            benchsupport::RawUdpClient raw;
            if (!raw.Open(udpPort)) Fail("raw UDP socket");
            RoundTrips("UDP", h, raw, 0x7FFF, blocks, block);
            OrvDisconnectLink(h);
        }

        if (wanted("events")) {
            const uint32_t events = quick ? 20000 : 500000;
            const double batchedRate = LibraryEvents(instrument, events, kBatch);
            const double rawRate = RawEvents(instrument, events, 1);
            const double singleRate = LibraryEvents(instrument, events, 1);
            Figure("D-Events/s to a callback: library 1000 frames/send vs raw 1 frame/send", batchedRate, rawRate,
                   "/s");
            Figure("D-Events/s to a callback: library vs raw, both 1 frame/send", singleRate, rawRate, "/s");
        }

        if (wanted("threads")) {
            // Rounds of the library's 8 threads and the raw client's 8 outstanding requests
            // in turn, so that both see the same machine; medians of the rounds.
            const uint32_t h = Connect(instrument.Port(0), false, nullptr);
            benchsupport::RawTcpClient raw;
            if (!raw.Connect(tcpPort)) Fail("raw client cannot connect");
            const std::vector<uint8_t> request = benchsupport::FiRequest(0, kPayload);
            const std::vector<uint8_t> packet =
                benchsupport::MakePacket(0, 1, raw.Address(), request.data(), static_cast<uint32_t>(request.size()));
            const int per = quick ? 200 : 2000, rounds = quick ? 1 : 7;
            std::vector<double> ones, eights, raws;
            for (int round = 0; round < rounds; ++round) {
                ones.push_back(Requests(h, 1, per * 2));
                eights.push_back(Requests(h, 8, per));
                const auto start = Clock::now();
                const uint64_t answered = raw.Pipelined(packet, 8, static_cast<uint64_t>(per) * 8);
                raws.push_back(answered / std::chrono::duration<double>(Clock::now() - start).count());
            }
            OrvDisconnectLink(h);
            const double one = Summarize(ones).median, eight = Summarize(eights).median;
            Figure("requests/s on one TCP connection: 8 host threads vs 1", eight, one, "/s");
            // What the instrument can answer on one connection at all: a raw client that
            // keeps 8 requests outstanding.
            Figure("requests/s on one TCP connection: library 8 host threads vs raw 8 outstanding", eight,
                   Summarize(raws).median, "/s");
        }

        // Idle connections: what 100 of them cost the host process.
        if (wanted("idle")) {
            const int threads0 = Threads();
            const long rss0 = ResidentKiB();
            std::vector<uint32_t> idle;
            for (int i = 0; i < 100; ++i) idle.push_back(Connect(instrument.Port(i % 2), i % 2 == 1, nullptr));
            // Quiet for a while: idle connections give back their link and delivery threads.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const int threads1 = Threads();
            const long rss1 = ResidentKiB();
            for (uint32_t h : idle) OrvDisconnectLink(h);
            Figure("idle connection (100 open, half TCP half UDP): threads each", (threads1 - threads0) / 100.0,
                   "threads");
            Figure("idle connection (100 open, half TCP half UDP): resident KiB each", (rss1 - rss0) / 100.0, "KiB");
        }
    }
    if (!simPath.empty()) SimEvents(simPath, quick ? 20000 : 200000);
    platform::socketCleanup();
    return 0;
}
