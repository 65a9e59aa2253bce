// Many TCP connections in one host process against the benchmarks' own instrument (its
// served mode: a few threads for all its connections): how long they take to open, what
// each costs once quiet (threads, resident memory), and whether every one still answers a
// request after a quiet while. Run by hand, never by the tests. Both processes raise their
// descriptor limit to its hard limit; a count beyond what that allows fails to open and is
// reported as such.
// Usage: bench_many_connections [--connections N] [--idle SECONDS] [--instrument PATH]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandChild.h"
#include "ProcessFigures.h"
#include "RawClient.h"
#include "orvclient/orvclient.h"
#include "platform/Process.h"
#include "platform/Socket.h"

namespace {

using benchsupport::ResidentKiB;
using benchsupport::Threads;

using Clock = std::chrono::steady_clock;

// Runs work(i) for every i below count on a few threads at once.
template <typename Work>
void ForAll(size_t count, Work work) {
    const unsigned workers = 16;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) work(i);
        });
    for (auto& t : threads) t.join();
}

// Requests one answer on every connection; the number that answered.
size_t AskAll(const std::vector<uint32_t>& handles) {
    const std::vector<uint8_t> request = benchsupport::FiRequest(0, 32);
    std::atomic<size_t> answered{0};
    ForAll(handles.size(), [&](size_t i) {
        if (handles[i] == 0) return;
        std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
        uint32_t length = 0;
        if (OrvSendRequest(handles[i], 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                           response.data(), 0) == ORV_RESULT_OK)
            answered.fetch_add(1);
    });
    return answered.load();
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string instrumentPath;
#ifdef ORV_INSTRUMENT_PATH
    instrumentPath = ORV_INSTRUMENT_PATH;
#endif
    size_t connections = 10000;
    int idleSeconds = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--connections" && i + 1 < argc)
            connections = static_cast<size_t>(std::atol(argv[++i]));
        else if (a == "--idle" && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else if (a == "--instrument" && i + 1 < argc)
            instrumentPath = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_many_connections [--connections N] [--idle SECONDS] [--instrument PATH]\n");
            return 2;
        }
    }
    platform::socketStartup();
    const uint64_t descriptors = platform::raiseOpenFileLimit();
    if (descriptors != 0) std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(descriptors));
    benchsupport::CommandChild instrument("bench_many_connections", instrumentPath, {"--serving-threads", "4"}, 2);
    const int threads0 = Threads();
    const long rss0 = ResidentKiB();

    std::vector<uint32_t> handles(connections, 0);
    std::atomic<size_t> opened{0};
    const auto openStart = Clock::now();
    ForAll(connections, [&](size_t i) {
        uint32_t h = 0;
        uint16_t address = 0;
        if (OrvCreateLinkTcp("127.0.0.1", instrument.Port(0), nullptr, nullptr, &h, ORV_DEFAULT_LINK_TIME_MS) !=
            ORV_RESULT_OK)
            return;
        if (OrvActivateLink(h, 30000, &address) != ORV_RESULT_OK) {
            OrvDisconnectLink(h);
            return;
        }
        handles[i] = h;
        const size_t n = opened.fetch_add(1) + 1;
        if (n % 1000 == 0) std::printf("opened %zu\n", n), std::fflush(stdout);
    });
    const double openSeconds = Seconds(Clock::now() - openStart);
    const int threadsOpen = Threads();
    const size_t first = AskAll(handles);
    std::printf("quiet for %d s (pings go on)\n", idleSeconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    // Quiet connections have given their threads back by now.
    const int threads1 = Threads();
    const long rss1 = ResidentKiB();
    const size_t second = AskAll(handles);
    const auto closeStart = Clock::now();
    ForAll(connections, [&](size_t i) {
        if (handles[i] != 0) OrvDisconnectLink(handles[i]);
    });
    const double closeSeconds = Seconds(Clock::now() - closeStart);

    const double n = static_cast<double>(opened.load());
    std::printf("figure\tconnections opened (of %zu)\t%zu\t-\tconnections\n", connections, opened.load());
    std::printf("figure\ttime to open them all (16 host threads)\t%.1f\t-\ts\n", openSeconds);
    std::printf("figure\tthreads per connection, just opened\t%.3f\t-\tthreads\n",
                n > 0 ? (threadsOpen - threads0) / n : 0.0);
    std::printf("figure\tthreads per connection, quiet\t%.3f\t-\tthreads\n", n > 0 ? (threads1 - threads0) / n : 0.0);
    std::printf("figure\tresident KiB per connection, quiet\t%.1f\t-\tKiB\n", n > 0 ? (rss1 - rss0) / n : 0.0);
    std::printf("figure\tanswering at once\t%zu\t-\tconnections\n", first);
    std::printf("figure\tanswering after %d s quiet\t%zu\t-\tconnections\n", idleSeconds, second);
    std::printf("figure\ttime to close them all\t%.1f\t-\ts\n", closeSeconds);
    return opened.load() == connections && second == connections ? 0 : 1;
}
