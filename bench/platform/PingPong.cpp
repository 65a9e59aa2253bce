// Round-trip latency of a two-thread ping-pong: our events and waits (on one object, and on
// two as a queue thread waits) against a plain std::mutex + std::condition_variable pair,
// measured in the same run and interleaved so that all see the same machine state. Prints
// the median round trip of each and its ratio to the reference, then the cost of a set that
// finds the event already set and of an uncontended set and poll.
//
//   bench_platform_pingpong [--quick] [rounds-per-sample] [samples]
#include <algorithm>
#include <atomic>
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

// Each thread waits with waitOne on its own auto-reset event (or semaphore).
template <bool kSemaphore>
double oneObjectSampleNs(int rounds) {
    using namespace platform;
    Handle ping = kSemaphore ? createSemaphore(0, 1) : createEvent(false, false);
    Handle pong = kSemaphore ? createSemaphore(0, 1) : createEvent(false, false);
    auto signal = [](Handle h) { kSemaphore ? releaseSemaphore(h, 1) : setEvent(h); };
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            waitOne(ping, kInfinite);
            if (stop.load(std::memory_order_relaxed)) return;
            signal(pong);
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        signal(ping);
        waitOne(pong, kInfinite);
    }
    const auto elapsed = Clock::now() - start;
    stop.store(true);
    signal(ping);
    peer.join();
    closeHandle(ping);
    closeHandle(pong);
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

// One thread, nobody waiting: setEvent on an event that is already set, and a set followed
// by the poll that takes it.
double setSignalledNs(int calls) {
    using namespace platform;
    Handle event = createEvent(false, true);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) setEvent(event);
    const auto elapsed = Clock::now() - start;
    closeHandle(event);
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

double setAndPollNs(int calls) {
    using namespace platform;
    Handle event = createEvent(false, false);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        setEvent(event);
        waitOne(event, 0);
    }
    const auto elapsed = Clock::now() - start;
    closeHandle(event);
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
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
    struct Measure {
        const char* name;
        const char* figure;
        double (*sample)(int);
        int scale;  // calls per sample, in rounds
        std::vector<double> values;
    };
    Measure measures[] = {
        {"platform events + waitAny (auto-reset)",
         "two-thread ping-pong: events + waitAny vs std::condition_variable",
         &eventsSampleNs,
         1,
         {}},
        {"platform events + waitOne (auto-reset)",
         "two-thread ping-pong: events + waitOne vs std::condition_variable",
         &oneObjectSampleNs<false>,
         1,
         {}},
        {"platform semaphores + waitOne",
         "two-thread ping-pong: semaphores + waitOne vs std::condition_variable",
         &oneObjectSampleNs<true>,
         1,
         {}},
        {"std::mutex + std::condition_variable", nullptr, &stdSampleNs, 1, {}},
        {"setEvent on a set event, nobody waiting", "setEvent on a set event, nobody waiting", &setSignalledNs, 50, {}},
        {"setEvent + waitOne(0), nobody waiting", "setEvent + waitOne(0), nobody waiting", &setAndPollNs, 50, {}},
    };
    for (Measure& m : measures) m.sample(rounds / 10 + 1);  // warm-up
    for (int s = 0; s < samples; ++s)
        for (Measure& m : measures) m.values.push_back(m.sample(rounds * m.scale));
    const double reference = median(measures[3].values);
    std::printf("two-thread ping-pong, %d round trips x %d samples, median per round trip\n", rounds, samples);
    for (const Measure& m : measures) {
        const double v = median(m.values);
        if (m.scale == 1 && m.figure != nullptr) {
            std::printf("  %-44s %10.0f ns  %6.2f x std\n", m.name, v, v / reference);
        } else {
            std::printf("  %-44s %10.0f ns\n", m.name, v);
        }
    }
    for (const Measure& m : measures) {
        if (m.figure == nullptr) continue;
        if (m.scale == 1) {
            benchsupport::Figure(m.figure, median(m.values), reference, "ns");
        } else {
            benchsupport::Figure(m.figure, median(m.values), "ns");
        }
    }
    return 0;
}
