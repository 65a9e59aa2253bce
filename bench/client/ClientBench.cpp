// The host library end to end, through its public header, against orv-sim on loopback,
// next to raw sockets doing the same exchanges:
//   - request round trip (median, p99) over TCP and UDP, and a raw ping-pong of the same
//     sizes over each;
//   - D-Events per second delivered to a host callback, and raw TCP one-way throughput of
//     the same frame size;
//   - requests per second with 8 host threads on one connection;
//   - threads and resident memory per idle connection, with 100 open.
// Usage: bench_client [--sim PATH] [--quick]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvclient/orvclient.h"
#include "process/ChildProcess.h"
#include "platform/Socket.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPayload = 32;                               // request payload bytes
constexpr uint32_t kRequestPacket = 14 + 8 + kPayload;          // ORV header + FI header + payload
constexpr uint32_t kTcpFrame = 4 + kRequestPacket;              // with the link's frame header
constexpr uint32_t kEventPacket = 14 + 8 + kPayload;
constexpr uint32_t kEventFrame = 4 + kEventPacket;

double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
    double median = 0, p99 = 0;
};

Stats Summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    if (v.empty()) return s;
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int Threads() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

class Sim {
public:
    explicit Sim(const std::string& path) {
        std::string error;
        m_child = process::ChildProcess::start(path, {"--port", "0", "--udp-port", "0", "--event-from", "1"}, &error);
        std::string line;
        if (!m_child || !m_child->readLine(&line, 5000) || line.rfind("listening ", 0) != 0) {
            std::fprintf(stderr, "bench_client: cannot start %s %s\n", path.c_str(), error.c_str());
            std::exit(2);
        }
        m_tcp = line.substr(line.rfind(':') + 1);
        if (m_child->readLine(&line, 5000)) m_udp = line.substr(line.rfind(':') + 1);
    }
    ~Sim() { Command("quit"); }
    std::string Command(const std::string& line) {
        if (!m_child->writeInput(line + "\n")) return "error";
        std::string answer;
        while (m_child->readLine(&answer, 60000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
        return "error";
    }
    const char* Tcp() const { return m_tcp.c_str(); }
    const char* Udp() const { return m_udp.c_str(); }

private:
    std::unique_ptr<process::ChildProcess> m_child;
    std::string m_tcp, m_udp;
};

std::vector<uint8_t> Request(uint8_t handler) {
    std::vector<uint8_t> m(8 + kPayload, 0x5A);
    const uint8_t head[8] = {7, 1, 3, 5, 0, handler, 0, 0};
    std::memcpy(m.data(), head, 8);
    return m;
}

uint32_t Connect(Sim& sim, bool udp) {
    uint32_t h = 0;
    uint16_t a = 0;
    const int32_t r = udp ? OrvCreateLinkUdp("127.0.0.1", sim.Udp(), nullptr, nullptr, &h, 9000)
                          : OrvCreateLinkTcp("127.0.0.1", sim.Tcp(), nullptr, nullptr, &h, 9000);
    if (r != 0 || OrvActivateLink(h, 5000, &a) != 0) {
        std::fprintf(stderr, "bench_client: cannot connect (%s)\n", udp ? "udp" : "tcp");
        std::exit(2);
    }
    return h;
}

Stats LibraryRoundTrip(Sim& sim, bool udp, int n) {
    const uint32_t h = Connect(sim, udp);
    const std::vector<uint8_t> request = Request(0);
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    std::vector<double> times;
    for (int i = 0; i < n + 200; ++i) {
        uint32_t length = 0;
        const auto start = Clock::now();
        const int32_t r = OrvSendRequest(h, 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                                         response.data(), 0);
        const auto end = Clock::now();
        if (r != 0) std::fprintf(stderr, "bench_client: request failed with %d\n", r);
        if (i >= 200) times.push_back(Us(end - start));  // after a warm-up
    }
    OrvDisconnectLink(h);
    return Summarize(times);
}

bool ReadAll(platform::SocketHandle s, uint8_t* buffer, int n) {
    for (int got = 0; got < n;) {
        const int r = platform::recvSocket(s, buffer + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// The same exchange with nothing but sockets: a frame out, the same size back, from an
// echo thread.
Stats RawTcpPingPong(int n) {
    using namespace platform;
    const SocketHandle listener = createSocket(AddressFamily::IPv4, SocketType::Stream);
    bindSocket(listener, SocketAddress::ipv4(0x7F000001u, 0));
    listenSocket(listener, 1);
    const SocketHandle client = createSocket(AddressFamily::IPv4, SocketType::Stream);
    connectSocket(client, SocketAddress::ipv4(0x7F000001u, localPort(listener)));
    const SocketHandle server = acceptSocket(listener, nullptr);
    setNoDelay(client, true);
    setNoDelay(server, true);
    std::thread echo([&] {
        uint8_t frame[kTcpFrame];
        while (ReadAll(server, frame, kTcpFrame))
            if (sendSocket(server, frame, kTcpFrame) != static_cast<int>(kTcpFrame)) break;
    });
    uint8_t frame[kTcpFrame] = {};
    std::vector<double> times;
    for (int i = 0; i < n + 200; ++i) {
        const auto start = Clock::now();
        sendSocket(client, frame, kTcpFrame);
        ReadAll(client, frame, kTcpFrame);
        if (i >= 200) times.push_back(Us(Clock::now() - start));
    }
    shutdownSocket(client, ShutdownHow::Both);
    echo.join();
    closeSocket(client);
    closeSocket(server);
    closeSocket(listener);
    return Summarize(times);
}

Stats RawUdpPingPong(int n) {
    using namespace platform;
    const SocketHandle a = createSocket(AddressFamily::IPv4, SocketType::Datagram);
    const SocketHandle b = createSocket(AddressFamily::IPv4, SocketType::Datagram);
    bindSocket(a, SocketAddress::ipv4(0x7F000001u, 0));
    bindSocket(b, SocketAddress::ipv4(0x7F000001u, 0));
    const SocketAddress toA = SocketAddress::ipv4(0x7F000001u, localPort(a));
    const SocketAddress toB = SocketAddress::ipv4(0x7F000001u, localPort(b));
    std::atomic<bool> done{false};
    std::thread echo([&] {
        uint8_t d[2048];
        SocketAddress from;
        while (!done.load()) {
            const int r = recvFromSocket(b, d, sizeof d, &from);
            if (r <= 0) break;
            sendToSocket(b, d, r, toA);
        }
    });
    uint8_t d[kRequestPacket] = {1};
    std::vector<double> times;
    SocketAddress from;
    for (int i = 0; i < n + 200; ++i) {
        const auto start = Clock::now();
        sendToSocket(a, d, kRequestPacket, toB);
        recvFromSocket(a, d, sizeof d, &from);
        if (i >= 200) times.push_back(Us(Clock::now() - start));
    }
    done.store(true);
    shutdownSocket(b, ShutdownHow::Both);
    sendToSocket(a, d, 0, toB);
    echo.join();
    closeSocket(a);
    closeSocket(b);
    return Summarize(times);
}

std::atomic<uint64_t> g_events{0};
extern "C" void ORV_CALL CountEvent(uint16_t, int32_t, const uint8_t*) {
    g_events.fetch_add(1, std::memory_order_relaxed);
}

double EventsPerSecond(Sim& sim, uint32_t count) {
    uint32_t h = 0;
    uint16_t a = 0;
    if (OrvCreateLinkTcp("127.0.0.1", sim.Tcp(), CountEvent, nullptr, &h, 9000) != 0 || OrvActivateLink(h, 5000, &a) != 0)
        return 0;
    const std::string payload(kPayload * 2, 'a');
    sim.Command("burst 100 1 " + payload);  // warm-up
    while (g_events.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_events.store(0);
    const auto start = Clock::now();
    std::thread burst([&] { sim.Command("burst " + std::to_string(count) + " 1 " + payload); });
    const auto deadline = start + std::chrono::seconds(30);
    while (g_events.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    burst.join();
    const uint64_t got = g_events.load();
    OrvDisconnectLink(h);
    if (got < count) std::fprintf(stderr, "bench_client: %llu of %u events arrived\n", static_cast<unsigned long long>(got), count);
    return static_cast<double>(got) / seconds;
}

double RawTcpOneWay(uint32_t count) {
    using namespace platform;
    const SocketHandle listener = createSocket(AddressFamily::IPv4, SocketType::Stream);
    bindSocket(listener, SocketAddress::ipv4(0x7F000001u, 0));
    listenSocket(listener, 1);
    const SocketHandle client = createSocket(AddressFamily::IPv4, SocketType::Stream);
    connectSocket(client, SocketAddress::ipv4(0x7F000001u, localPort(listener)));
    const SocketHandle server = acceptSocket(listener, nullptr);
    setNoDelay(server, true);
    const auto start = Clock::now();
    std::thread sender([&] {
        uint8_t frame[kEventFrame] = {};
        for (uint32_t i = 0; i < count; ++i) sendSocket(server, frame, kEventFrame);
    });
    uint8_t frame[kEventFrame];
    uint32_t got = 0;
    while (got < count && ReadAll(client, frame, kEventFrame)) ++got;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    closeSocket(client);
    closeSocket(server);
    closeSocket(listener);
    return got / seconds;
}

double ParallelRequests(Sim& sim, int threads, int perThread) {
    const uint32_t h = Connect(sim, false);
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::vector<uint8_t> request = Request(static_cast<uint8_t>(t));
            std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
            for (int i = 0; i < perThread; ++i) {
                uint32_t length = 0;
                if (OrvSendRequest(h, 1, static_cast<uint32_t>(request.size()), request.data(), &length, response.data(), 0) != 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    OrvDisconnectLink(h);
    if (failures.load() != 0) std::fprintf(stderr, "bench_client: %d parallel requests failed\n", failures.load());
    return threads * perThread / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string simPath;
#ifdef ORV_SIM_PATH
    simPath = ORV_SIM_PATH;
#endif
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sim" && i + 1 < argc) simPath = argv[++i];
        else if (a == "--quick") quick = true;
        else {
            std::fprintf(stderr, "usage: bench_client [--sim PATH] [--quick]\n");
            return 2;
        }
    }
    platform::socketStartup();
    Sim sim(simPath);
    const int n = quick ? 500 : 5000;

    const Stats tcp = LibraryRoundTrip(sim, false, n);
    const Stats rawTcp = RawTcpPingPong(n);
    const Stats udp = LibraryRoundTrip(sim, true, n);
    const Stats rawUdp = RawUdpPingPong(n);
    const uint32_t events = quick ? 20000 : 200000;
    const double eventRate = EventsPerSecond(sim, events);
    const double rawRate = RawTcpOneWay(events);
    const double parallel = ParallelRequests(sim, 8, quick ? 200 : 2000);

    // Idle connections: what 100 of them cost.
    const int threads0 = Threads();
    const long rss0 = ResidentKiB();
    std::vector<uint32_t> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(Connect(sim, i % 2 == 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int threads1 = Threads();
    const long rss1 = ResidentKiB();
    for (uint32_t h : idle) OrvDisconnectLink(h);

    std::printf("\n");
    std::printf("request round trip, %u-byte payload (us)     median      p99\n", kPayload);
    std::printf("  library over TCP                         %8.1f %8.1f\n", tcp.median, tcp.p99);
    std::printf("  raw TCP ping-pong, %2u-byte frames         %8.1f %8.1f   library/raw %.2fx\n", kTcpFrame,
                rawTcp.median, rawTcp.p99, tcp.median / rawTcp.median);
    std::printf("  library over UDP                         %8.1f %8.1f\n", udp.median, udp.p99);
    std::printf("  raw UDP ping-pong, %2u-byte datagrams      %8.1f %8.1f   library/raw %.2fx\n", kRequestPacket,
                rawUdp.median, rawUdp.p99, udp.median / rawUdp.median);
    std::printf("D-Events to a host callback over TCP       %10.0f /s\n", eventRate);
    std::printf("raw TCP one-way, %2u-byte frames             %10.0f /s   library/raw %.2f\n", kEventFrame, rawRate,
                eventRate / rawRate);
    std::printf("requests with 8 host threads, one TCP link %10.0f /s\n", parallel);
    std::printf("100 idle connections (50 TCP, 50 UDP)      %d threads, %ld KiB resident\n", threads1 - threads0,
                rss1 - rss0);
    std::printf("  per connection                           %.1f threads, %.1f KiB\n", (threads1 - threads0) / 100.0,
                (rss1 - rss0) / 100.0);
    platform::socketCleanup();
    return 0;
}
