// Round-trip latency of a two-thread ping-pong: our events and waitAny against a plain
// std::mutex + std::condition_variable pair, measured in the same run and interleaved so
// that both see the same machine state. Prints the median round trip of each and the ratio.
//
//   bench_platform_pingpong [--quick] [rounds-per-sample] [samples]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Report.h"
#include "platform/Waitable.h"

namespace {

using Clock = std::chrono::steady_clock;

// Our side: each thread waits with waitAny on its auto-reset event and a stop event, as
// a queue thread does.
double eventsSampleNs(int rounds) {
    using namespace platform;
    Handle ping = createEvent(false, false);
    Handle pong = createEvent(false, false);
    Handle stop = createEvent(true, false);
    std::thread peer([&] {
        Handle objects[] = {stop, ping};
        while (waitAny(2, objects, kInfinite) == kWaitObject0 + 1) setEvent(pong);
    });
    Handle mine[] = {stop, pong};
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        setEvent(ping);
        waitAny(2, mine, kInfinite);
    }
    const auto elapsed = Clock::now() - start;
    setEvent(stop);
    peer.join();
    closeHandle(ping);
    closeHandle(pong);
    closeHandle(stop);
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

// Reference: one flag per direction under one mutex, one condition variable per direction.
double stdSampleNs(int rounds) {
    std::mutex mutex;
    std::condition_variable pingCv, pongCv;
    bool ping = false, pong = false, stop = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            pingCv.wait(lock, [&] { return ping || stop; });
            if (stop) return;
            ping = false;
            pong = true;
            pongCv.notify_one();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        ping = true;
        pingCv.notify_one();
        pongCv.wait(lock, [&] { return pong; });
        pong = false;
    }
    const auto elapsed = Clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    pingCv.notify_one();
    peer.join();
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (quick) --argc, ++argv;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 2000 : 20000;
    const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : quick ? 5 : 15;
    eventsSampleNs(rounds / 10 + 1);  // warm-up
    stdSampleNs(rounds / 10 + 1);
    std::vector<double> events, reference;
    for (int s = 0; s < samples; ++s) {
        events.push_back(eventsSampleNs(rounds));
        reference.push_back(stdSampleNs(rounds));
    }
    const double e = median(events), r = median(reference);
    std::printf("two-thread ping-pong, %d round trips x %d samples, median per round trip\n", rounds, samples);
    std::printf("  %-44s %10.0f ns\n", "platform events + waitAny (auto-reset)", e);
    std::printf("  %-44s %10.0f ns\n", "std::mutex + std::condition_variable", r);
    std::printf("  %-44s %10.2f x\n", "ratio (events / std)", e / r);
    benchsupport::Figure("two-thread ping-pong: events + waitAny vs std::condition_variable", e, r, "ns");
    return 0;
}
