// Round trip of one blocking request: FiLayer::SendBlockingRequest over the TCP link to the
// simulator (ORV layer, queues, monitored link, and the simulator's own stack on the far
// side) next to a plain loopback ping-pong of the frames the link puts on the wire for
// it. Prints median and p99 of each and their ratios.
//
// usage: bench_orvfi_request [--quick] [REQUESTS [BODY_BYTES]]   (defaults 20000 and 8)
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
#include "fi/FiLayer.h"
#include "fi/FiLayerCallback.h"
#include "link/TcpIpClientImpl.h"
#include "process/ChildProcess.h"
#include "platform/Socket.h"

using namespace OrvStack;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kDevice = 5;
constexpr int kWarmUp = 2000;
constexpr uint32_t kFrameHeader = 4;
// Added to the frame header and the body to size the raw ping-pong's frames, so it must match what
// the link really sends for a request.
constexpr uint32_t kOrvFiHeaders = 14 + 8;

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

// Sorts the caller's samples in place and must not be given an empty vector. Of 20000 samples it
// takes index 10000 as the median and 19800 as the p99; an even count uses the upper of the two
// middle values, with no averaging.
Figures Summarize(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    Figures f;
    f.median_us = samples[samples.size() / 2];
    f.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return f;
}

// Serves only to tell the main thread that registration is done. The flag stays set, so a
// Connected call that comes before WaitConnected is not lost.
class Connection : public FiLayerCallback {
public:
    void Receive(const OrvProtocol::OrvHeader&, const OrvProtocol::FiHeader&, const TopStreamPtr&) override {}
    void Connected() override {
        std::lock_guard<std::mutex> g(m_lock);
        m_connected = true;
        m_changed.notify_all();
    }
    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_connected; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_connected = false;
};

// The environment variable wins over the path built in. Set but empty, it counts as not set.
std::string SimPath() {
    const char* fromEnvironment = std::getenv("ORV_SIM_PATH");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return ORV_SIM_PATH;
}

// Starts a simulator, builds the calling stack on top of its port and times the requests. Once the
// simulator is up, failures only clear ok, so that every path still runs through the deactivation
// and the simulator's exit below.
bool ThroughFiLayer(int requests, uint32_t bodyBytes, Figures& figures) {
    std::string error;
    auto sim = process::ChildProcess::start(SimPath(), {"--port", "0"}, &error);
    std::string line;
    if (!sim || !sim->readLine(&line, 5000) || line.rfind("listening ", 0) != 0) {
        std::fprintf(stderr, "simulator did not start: %s %s\n", error.c_str(), line.c_str());
        return false;
    }
    // The port is whatever follows the last colon, so "listening HOST:40123" gives "40123".
    const std::string port = line.substr(line.rfind(':') + 1);

    bool ok = true;
    {
        // The inner block takes the whole stack down before the simulator is told to quit. Within
        // it the callback object comes first, so it outlives the layer that points to it.
        Connection connection;
        FiLayer base;
        // Set before activation, so that an early Connected call already finds its receiver.
        base.SetCallback(&connection);
        FiLayer device(kDevice, base);
        base.Activate();
        auto link = std::make_shared<TcpIpClientImpl>(nullptr, "127.0.0.1", port, base.GetNetwork(), 9000);
        link->Activate();
        if (!connection.WaitConnected()) {
            std::fprintf(stderr, "no registration\n");
            ok = false;
        }

        OrvProtocol::FiHeader request;
        request.interfaceId = 1;
        request.messageType = OrvProtocol::FiMessageType::Request;
        request.messageId = 7;
        request.timeout = 5;
        const std::vector<uint8_t> body(bodyBytes, 0x5A);
        std::vector<double> samples;
        samples.reserve(static_cast<size_t>(requests));
        // Makes 22000 requests by default and keeps the last 20000. When registration failed, ok
        // is false and the loop is skipped.
        for (int i = 0; ok && i < kWarmUp + requests; ++i) {
            // Each request gets a stream of its own, header first and body after it. This happens
            // before the clock starts, so only the blocking call is timed.
            TopStreamPtr packet = device.GetStream();
            request.WriteBinaryStream(*packet);
            if (!body.empty()) packet->Write(body.data(), bodyBytes);
            OrvProtocol::OrvHeader orvOut;
            OrvProtocol::FiHeader fiOut;
            TopStreamPtr response;
            const auto start = Clock::now();
            if (!device.SendBlockingRequest(kDevice, request, packet, &orvOut, &fiOut, response, true, false)) {
                std::fprintf(stderr, "request %d failed with result %u\n", i, fiOut.result);
                ok = false;
                break;
            }
            const auto end = Clock::now();
            if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        link->Deactivate();
        base.Deactivate();
        // A failed run may have left no samples, which Summarize could not index.
        if (ok) figures = Summarize(samples);
    }
    sim->writeInput("quit\n");
    sim->waitExit(5000, nullptr);
    return ok;
}

bool ReadAll(platform::SocketHandle s, uint8_t* buffer, uint32_t n) {
    for (uint32_t got = 0; got < n;) {
        const int r = platform::recvSocket(s, buffer + got, static_cast<int>(n - got));
        if (r <= 0) return false;
        got += static_cast<uint32_t>(r);
    }
    return true;
}

// The baseline: frames of the same size, each in one send with TCP_NODELAY on both ends, so that
// what differs from the other figure is the work of the layers and the simulator. It has the same
// warm-up and keeps the same number of samples.
bool RawPingPong(int requests, uint32_t frameBytes, Figures& figures) {
    using namespace platform;
    SocketHandle listener = createSocket(AddressFamily::IPv4, SocketType::Stream);
    bindSocket(listener, SocketAddress::ipv4(0x7F000001u, 0));
    listenSocket(listener, 1);
    SocketHandle client = createSocket(AddressFamily::IPv4, SocketType::Stream);
    if (connectSocket(client, SocketAddress::ipv4(0x7F000001u, localPort(listener))) != 0) return false;
    SocketHandle server = acceptSocket(listener, nullptr);
    setNoDelay(client, true);
    setNoDelay(server, true);

    std::thread echo([&] {
        std::vector<uint8_t> frame(frameBytes);
        while (ReadAll(server, frame.data(), frameBytes))
            if (sendSocket(server, frame.data(), static_cast<int>(frameBytes)) != static_cast<int>(frameBytes)) break;
    });
    std::vector<uint8_t> out(frameBytes, 0x5A), back(frameBytes);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(requests));
    bool ok = true;
    for (int i = 0; i < kWarmUp + requests; ++i) {
        const auto start = Clock::now();
        // A short send counts as a failure, because the echo thread would otherwise wait for the
        // rest of the frame and neither side would move.
        if (sendSocket(client, out.data(), static_cast<int>(frameBytes)) != static_cast<int>(frameBytes) ||
            !ReadAll(client, back.data(), frameBytes)) {
            ok = false;
            break;
        }
        const auto end = Clock::now();
        if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // Also reached after a failed round trip. It ends the echo thread's read so that the join can
    // return, and the sockets are closed only when that thread has finished with them.
    shutdownSocket(client, ShutdownHow::Both);
    echo.join();
    closeSocket(client);
    closeSocket(server);
    closeSocket(listener);
    if (ok) figures = Summarize(samples);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // Moves the arguments down by one, so that REQUESTS and BODY_BYTES are found at the same
    // indices with or without --quick.
    if (quick) --argc, ++argv;
    // At least 1, which keeps the samples from being empty. Text that is not a number reads as 0
    // and so becomes 1.
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 1000 : 20000;
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned value.
    const uint32_t bodyBytes = argc > 2 ? static_cast<uint32_t>(std::max(0, std::atoi(argv[2]))) : 8;
    // With the default body this is 4 + 22 + 8 = 34 bytes.
    const uint32_t frameBytes = kFrameHeader + kOrvFiHeaders + bodyBytes;
    platform::socketStartup();

    Figures fi, raw;
    // The raw run starts only if the first one succeeded, and no figures are printed unless both
    // did.
    if (!ThroughFiLayer(requests, bodyBytes, fi) || !RawPingPong(requests, frameBytes, raw)) {
        platform::socketCleanup();
        return 1;
    }
    platform::socketCleanup();

    std::printf("%d round trips after %d warm-up, %u-byte frames each way\n", requests, kWarmUp, frameBytes);
    std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "FiLayer::SendBlockingRequest (sim)", fi.median_us,
                fi.p99_us);
    std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "raw TCP ping-pong", raw.median_us, raw.p99_us);
    // Above 1 means the layered request is slower: 50 us against 20 us prints as 2.50x.
    std::printf("%-34s median %8.2fx     p99 %8.2fx\n", "ratio", fi.median_us / raw.median_us, fi.p99_us / raw.p99_us);
    benchsupport::Figure("FI blocking request vs raw TCP ping-pong (orv-sim), median", fi.median_us, raw.median_us,
                         "us");
    benchsupport::Figure("FI blocking request vs raw TCP ping-pong (orv-sim), p99", fi.p99_us, raw.p99_us, "us");
    return 0;
}
