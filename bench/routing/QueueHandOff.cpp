// Hand-off cost of the network queue: a producer thread sends packages through one
// queued NetworkQueue to a node served by the queue thread.
//   throughput: packages per second for a stream of sends (back-pressure included);
//   latency:    one package at a time, from Send to the node's Receive (median), and the
//               round trip back to the producer through an auto-reset event;
//   reference:  the same round trip as a ping-pong of two auto-reset events between two
//               threads (waitAny), i.e. the floor that any thread hand-off pays;
//   restart:    Send to Receive of a package to a queue whose thread on demand has ended
//               after its idle time (so the send starts a new thread), against the hand-off.
// Usage: bench_routing_queue [packages] [round trips]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Report.h"
#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"

namespace {

constexpr uint32_t kNever = 0xFFFFFFFFu;

double Seconds(uint64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(platform::performanceFrequency());
}

double Nanoseconds(uint64_t ticks) {
    return Seconds(ticks) * 1e9;
}

// Puts just the middle element in its place instead of sorting everything. For an even count this
// is the upper of the two middle values: index 2 of 4. The vector must not be empty, since the
// element is read without a check.
uint64_t Median(std::vector<uint64_t> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Receiving end of both queue measurements. With m_measure_latency set it signals m_done for each
// package, otherwise just for the one whose id is m_target.
class SinkNode : public OrvStack::NetworkNode {
public:
    SinkNode() : NetworkNode(L"BenchSink") { m_done = platform::createEvent(false, false); }
    ~SinkNode() override {
        // Deactivation comes before the event is closed because Receive signals m_done, and it is
        // done here, while this class's Receive is still the one in force.
        DeactivateQueue();
        platform::closeHandle(m_done);
    }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t id) override {
        // Taken first, so that the work below does not count towards the one-way time.
        const uint64_t now = platform::performanceCounter();
        if (m_measure_latency) {
            // The send time travels in the package itself.
            uint64_t sent = 0;
            // Copied byte by byte, as the buffer need not be aligned for a uint64_t.
            std::copy_n(data->GetBuffer(), sizeof sent, reinterpret_cast<uint8_t*>(&sent));
            m_last_one_way = now - sent;
            platform::setEvent(m_done);
        } else if (id == m_target) {
            platform::setEvent(m_done);
        }
    }
    uint32_t GetNodeType() override { return 8; }

    bool m_measure_latency = false;
    uint32_t m_target = 0;
    uint64_t m_last_one_way = 0;  // written before m_done is set, read after the wait
    platform::Handle m_done;
};

void QueueThroughput(uint32_t packages) {
    SinkNode node;
    node.ActivateQueue(true);
    OrvStack::NetworkQueuePtr queue = node.GetNetwork();
    auto package = std::make_shared<TopStream>(64);
    package->SetUsedSize(22);
    // Set before the producer starts. Ids run from 1 to packages, so the package with this id is
    // the last one sent.
    node.m_target = packages;

    // The clock starts before the thread is created, so the start of the producer is part of the
    // elapsed time; it weighs little over many packages.
    const uint64_t start = platform::performanceCounter();
    std::thread producer([&] {
        for (uint32_t id = 1; id <= packages; ++id) queue->Send(package, nullptr, kNever, id);
    });
    // Waits for the sink and not for the producer: when the last Send returns, its package may
    // still be in the queue.
    platform::waitOne(node.m_done, platform::kInfinite);
    const uint64_t elapsed = platform::performanceCounter() - start;
    producer.join();
    std::printf("queue throughput:     %10.0f packages/s  (%u packages in %.3f s)\n", packages / Seconds(elapsed),
                packages, Seconds(elapsed));
}

struct Latency {
    uint64_t oneWay;
    uint64_t roundTrip;
};

Latency QueueLatency(uint32_t rounds) {
    SinkNode node;
    // Chosen before the queue is activated, so no package can be handled in the other mode.
    node.m_measure_latency = true;
    node.ActivateQueue(true);
    OrvStack::NetworkQueuePtr queue = node.GetNetwork();
    auto package = std::make_shared<TopStream>(64);
    package->SetUsedSize(22);

    std::vector<uint64_t> oneWay;
    std::vector<uint64_t> roundTrip;
    oneWay.reserve(rounds);
    roundTrip.reserve(rounds);
    std::thread producer([&] {
        // A tenth is added for the warm-up: 20000 rounds make 22000 passes, of which the first
        // 2000 are not recorded.
        for (uint32_t i = 0; i < rounds + rounds / 10; ++i) {
            const uint64_t sent = platform::performanceCounter();
            // One package serves all rounds. Its buffer can be rewritten here because the wait
            // below ended the previous round after Receive had read the old time.
            std::copy_n(reinterpret_cast<const uint8_t*>(&sent), sizeof sent, package->GetBuffer());
            queue->Send(package, nullptr, kNever, i);
            platform::waitOne(node.m_done, platform::kInfinite);
            const uint64_t back = platform::performanceCounter();
            if (i >= rounds / 10) {  // the first tenth warms up
                oneWay.push_back(node.m_last_one_way);
                roundTrip.push_back(back - sent);
            }
        }
    });
    producer.join();
    return {Median(oneWay), Median(roundTrip)};
}

// One package at a time to a queue whose thread has left: each pays a thread's start.
uint64_t QueueAfterIdle(uint32_t rounds) {
    SinkNode node;
    node.m_measure_latency = true;
    node.ActivateQueue(true, true);
    OrvStack::NetworkQueuePtr queue = node.GetNetwork();
    queue->SetThreadIdleMsForTesting(1);
    auto package = std::make_shared<TopStream>(64);
    package->SetUsedSize(22);
    std::vector<uint64_t> oneWay;
    oneWay.reserve(rounds);
    for (uint32_t i = 0; i < rounds; ++i) {
        while (queue->GetThreadId() != 0) platform::sleepMs(1);
        const uint64_t sent = platform::performanceCounter();
        std::copy_n(reinterpret_cast<const uint8_t*>(&sent), sizeof sent, package->GetBuffer());
        queue->Send(package, nullptr, kNever, i);
        platform::waitOne(node.m_done, platform::kInfinite);
        oneWay.push_back(node.m_last_one_way);
    }
    return Median(oneWay);
}

// Same warm-up and median as QueueLatency, but with bare events, so the two round trips can be
// divided by each other.
uint64_t EventPingPong(uint32_t rounds) {
    platform::Handle ping = platform::createEvent(false, false);
    platform::Handle pong = platform::createEvent(false, false);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            platform::waitAny(1, &ping, platform::kInfinite);
            if (stop) return;
            platform::setEvent(pong);
        }
    });
    std::vector<uint64_t> roundTrip;
    roundTrip.reserve(rounds);
    for (uint32_t i = 0; i < rounds + rounds / 10; ++i) {
        const uint64_t start = platform::performanceCounter();
        platform::setEvent(ping);
        platform::waitAny(1, &pong, platform::kInfinite);
        if (i >= rounds / 10) roundTrip.push_back(platform::performanceCounter() - start);
    }
    // Must be set before the last ping. The partner looks at stop just after waking, so in the
    // other order it could answer, wait again and leave join hanging.
    stop = true;
    platform::setEvent(ping);
    partner.join();
    platform::closeHandle(ping);
    platform::closeHandle(pong);
    return Median(roundTrip);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (quick) --argc, ++argv;
    const uint32_t packages = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10))
                              : quick  ? 50000
                                       : 1000000;
    const uint32_t rounds = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : quick ? 2000 : 20000;

    QueueThroughput(packages);
    const Latency queue = QueueLatency(rounds);
    const uint64_t events = EventPingPong(rounds);
    const uint64_t restart = QueueAfterIdle(quick ? 50 : 500);
    std::printf("queue hand-off:       %10.0f ns median (Send to Receive, one package at a time)\n",
                Nanoseconds(queue.oneWay));
    std::printf("queue round trip:     %10.0f ns median (Send, Receive, event back)\n", Nanoseconds(queue.roundTrip));
    std::printf("event ping-pong:      %10.0f ns median round trip (%.0f ns per hand-off)\n", Nanoseconds(events),
                Nanoseconds(events) / 2);
    std::printf("ratio:                %10.2f x (queue round trip / event round trip)\n",
                static_cast<double>(queue.roundTrip) / static_cast<double>(events));
    benchsupport::Figure("queue round trip vs event ping-pong round trip", Nanoseconds(queue.roundTrip),
                         Nanoseconds(events), "ns");
    benchsupport::Figure("package to a queue whose thread has ended vs one whose thread waits", Nanoseconds(restart),
                         Nanoseconds(queue.oneWay), "ns");
    return 0;
}
