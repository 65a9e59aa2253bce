// The radio path against TCP, and what its framing costs:
//   - a request's round trip through the library's public header over the radio
//     (radio-sim: RFC 2217 port, simulated module, instrument behind the far radio, no
//     air delay added) and over TCP (orv-sim), interleaved in one run so that both see
//     the same machine; medians and p99 in microseconds as counters;
//   - stuffing a 1 KiB payload into the send buffer and un-stuffing it from the receive
//     buffer, per call, next to a plain memcpy of the same size. The payload is a byte
//     ramp (8 bytes of 1024 escaped) or all flags (every byte escaped).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvclient/orvclient.h"
#include "process/ChildProcess.h"
#include "radio/CirronetLink.h"
#include "radiodevice/IRadioManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- round trips ----

std::unique_ptr<process::ChildProcess> StartTool(const char* path, const std::vector<std::string>& args,
                                                 std::string* line) {
    // Null covers both a failed start and a child that printed no first line, so callers make one
    // check. The error text is dropped.
    std::string error;
    auto child = process::ChildProcess::start(path, args, &error);
    if (!child || !child->readLine(line, 5000)) return nullptr;
    return child;
}

// An 8-byte header followed by the payload: 32 payload bytes make a 40-byte message. The 0x5A fill
// covers the whole vector first, so every header byte has to be set explicitly.
std::vector<uint8_t> Request(uint32_t payload) {
    std::vector<uint8_t> m(8 + payload, 0x5A);
    m[0] = 7;  // interface
    m[1] = 1;  // request
    m[2] = 3;  // message
    m[3] = 2;  // 2 s time-out
    m[4] = 0;
    m[5] = 1;
    m[6] = m[7] = 0;
    return m;
}

// Takes its samples by value because it sorts them. The index is size * p cut down to a whole
// number: 150 samples at 0.99 give 148.5, so v[148]; 4 samples at 0.5 give v[2], the upper of the
// middle two. The clamp keeps p = 1 inside the vector, and no samples give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

void BM_RequestRoundTripRadioAndTcp(benchmark::State& state) {
#if defined(ORV_SIM_PATH) && defined(ORV_RADIO_SIM_PATH)
    std::string line;
    auto radioSim = StartTool(ORV_RADIO_SIM_PATH, {"--port", "0"}, &line);
    const std::string prefix = "radio-sim listening on ";
    // rfind with position 0 can match only at the start, so this tests for the prefix without
    // searching the rest of the line.
    if (!radioSim || line.rfind(prefix, 0) != 0) {
        state.SkipWithError("radio-sim did not start");
        return;
    }
    const std::string url = line.substr(prefix.size());
    auto tcpSim = StartTool(ORV_SIM_PATH, {"--port", "0", "--udp-port", "0"}, &line);
    if (!tcpSim || line.rfind("listening ", 0) != 0) {
        state.SkipWithError("orv-sim did not start");
        return;
    }
    const std::string host = line.substr(10, line.rfind(':') - 10);
    const std::string port = line.substr(line.rfind(':') + 1);

    // Widens the URL one char at a time with no decoding, which is right only for ASCII text.
    const std::basic_string<OrvChar16> comport(url.begin(), url.end());
    uint32_t radio = 0, tcp = 0;
    uint16_t address = 0;
    // The chain stops at the first step that fails, so a handle that was never reached is still 0
    // in the cleanup below. Both links write the same address variable, which nothing reads
    // afterwards.
    if (OrvConnectLinkCirronet(comport.c_str(), 5, 0, 10000, nullptr, nullptr, &radio, &address, 9000, 0) != 0 ||
        OrvCreateLinkTcp(host.c_str(), port.c_str(), nullptr, nullptr, &tcp, 9000) != 0 ||
        OrvActivateLink(tcp, 5000, &address) != 0) {
        state.SkipWithError("a connection did not come up");
        OrvDisconnectLink(radio);
        OrvDisconnectLink(tcp);
        return;
    }
    const std::vector<uint8_t> request = Request(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    std::vector<double> radioUs, tcpUs;
    // The sample is stored before the result is looked at, so a failed request's time is in the
    // vector too. Both links share one request and one response buffer, which works because the
    // calls run one after the other.
    auto roundTrip = [&](uint32_t handle, std::vector<double>& samples) {
        uint32_t length = 0;
        const auto start = Clock::now();
        const int32_t r = OrvSendRequest(handle, 1, static_cast<uint32_t>(request.size()), request.data(), &length,
                                         response.data(), 0);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return r == ORV_RESULT_OK;
    };
    // One iteration is a radio trip plus a TCP trip, so the time the framework reports is their
    // sum; the separate figures are in the counters below.
    for (auto _ : state) {
        if (!roundTrip(radio, radioUs) || !roundTrip(tcp, tcpUs)) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.counters["radio_median_us"] = Percentile(radioUs, 0.5);
    state.counters["radio_p99_us"] = Percentile(radioUs, 0.99);
    state.counters["tcp_median_us"] = Percentile(tcpUs, 0.5);
    state.counters["tcp_p99_us"] = Percentile(tcpUs, 0.99);
    OrvDisconnectLink(radio);
    OrvDisconnectLink(tcp);
    radioSim->writeInput("quit\n");
    tcpSim->writeInput("quit\n");
#else
    state.SkipWithError("built without the simulators");
#endif
}
// The arguments are payload sizes. Real time is used because a round trip is mostly waiting, which
// CPU time would not count.
BENCHMARK(BM_RequestRoundTripRadioAndTcp)->Arg(32)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- framing ----

// A radio that takes every write and, to reads, hands out one stuffed frame after another.
class LoopRadio : public OrvStack::IRadioManager {
public:
    // The frame must not be empty: Read divides by its size. Stuffed always yields at least the
    // leading flag.
    explicit LoopRadio(std::vector<uint8_t> air) : m_air(std::move(air)) {}
    bool Open(const std::wstring&, void*, const OrvStack::RadioSettings&, const char**) override { return true; }
    uint32_t IsOpen() override { return 1; }
    uint32_t GetCarrierDetect() override { return 1; }
    uint32_t GetRingIndicator() override { return 1; }
    uint32_t Close() override { return 0; }
    // Always fills the whole request, wrapping round the frame as often as needed. With the
    // 1033-byte ramp frame and m_at at 1000, a read of 100 copies 33 bytes, then 67 from the
    // start. m_at carries over between calls, so reads of any length see one unbroken stream.
    bool Read(uint32_t length, void* buffer, uint32_t, uint32_t* total) override {
        uint32_t n = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (n < length) {
            const uint32_t chunk = std::min<uint32_t>(length - n, static_cast<uint32_t>(m_air.size() - m_at));
            std::memcpy(out + n, m_air.data() + m_at, chunk);
            n += chunk;
            // The modulo keeps m_at below the size, so the next chunk is never 0 and the loop
            // advances.
            m_at = (m_at + chunk) % m_air.size();
        }
        *total = n;
        return true;
    }
    bool Write(uint32_t length, const void*, uint32_t, uint32_t* written) override {
        *written = length;
        return true;
    }
    uint8_t QueryWr() override { return 0; }
    uint32_t UpdateSettingsOnConnected() override { return 0; }
    bool SetWcKb(uint8_t, uint8_t) override { return true; }
    bool SetWp(uint32_t) override { return true; }

private:
    std::vector<uint8_t> m_air;
    size_t m_at = 0;
};

constexpr uint32_t kPayloadSize = 1024;

std::vector<uint8_t> Payload(bool allFlags) {
    std::vector<uint8_t> p(kPayloadSize);
    // The cast wraps every 256 bytes, so the ramp holds each byte value four times.
    for (uint32_t i = 0; i < kPayloadSize; ++i) p[i] = allFlags ? 0x7E : static_cast<uint8_t>(i);
    return p;
}

// Puts a flag only in front. As LoopRadio repeats the frame, the next copy's flag directly follows
// the last payload byte.
std::vector<uint8_t> Stuffed(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out{OrvStack::CirronetLink::kFlag};
    for (uint8_t b : payload) {
        if (b == OrvStack::CirronetLink::kFlag || b == OrvStack::CirronetLink::kEscape) {
            out.push_back(OrvStack::CirronetLink::kEscape);
            out.push_back(static_cast<uint8_t>(b ^ OrvStack::CirronetLink::kEscapeXor));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// The stuffed frame only gives the radio something to hand to reads; its Write discards what is
// sent.
void BM_Stuff1KiB(benchmark::State& state) {
    const std::vector<uint8_t> payload = Payload(state.range(0) != 0);
    OrvStack::CirronetLink link(nullptr, std::make_unique<LoopRadio>(Stuffed(payload)), nullptr, 1, 0);
    for (auto _ : state) {
        if (link.SendData(payload.data(), kPayloadSize, true) != static_cast<int32_t>(kPayloadSize)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // Counts payload bytes, not stuffed ones, so the rate compares directly with the memcpy
    // benchmark.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayloadSize);
}
BENCHMARK(BM_Stuff1KiB)->ArgName("all_flags")->Arg(0)->Arg(1);

void BM_Unstuff1KiB(benchmark::State& state) {
    const std::vector<uint8_t> payload = Payload(state.range(0) != 0);
    OrvStack::CirronetLink link(nullptr, std::make_unique<LoopRadio>(Stuffed(payload)), nullptr, 1, 0);
    link.RunWithoutThread();
    std::vector<uint8_t> buffer(kPayloadSize);
    for (auto _ : state) {
        if (link.ReceiveData(buffer.data(), kPayloadSize, true) != static_cast<int32_t>(kPayloadSize)) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    // Checked once after the loop, outside the timing, so it covers the last frame received.
    if (buffer != payload) state.SkipWithError("un-stuffed bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayloadSize);
}
BENCHMARK(BM_Unstuff1KiB)->ArgName("all_flags")->Arg(0)->Arg(1);

void BM_Memcpy1KiB(benchmark::State& state) {
    const std::vector<uint8_t> payload = Payload(false);
    std::vector<uint8_t> buffer(kPayloadSize);
    for (auto _ : state) {
        std::memcpy(buffer.data(), payload.data(), kPayloadSize);
        // Together these make the compiler treat the copied bytes as used; without them it could
        // drop the memcpy.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayloadSize);
}
BENCHMARK(BM_Memcpy1KiB);

}  // namespace

BENCHMARK_MAIN();
