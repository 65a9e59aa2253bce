// Throughput of the radio serial port over RFC 2217 on loopback (4 KiB written, echoed by
// the simulated far radio and read back), and how long opening a radio takes when the
// module sits at the port's rate (230400) or at the last rate tried (1200).
#include <benchmark/benchmark.h>

#include <vector>

#include "RadioModuleSim.h"
#include "Rfc2217Server.h"
#include "platform/Console.h"
#include "platform/Waitable.h"
#include "radiodevice/RadioComPort.h"
#include "radiodevice/RadioManager.h"

namespace {

void BM_RadioComPortEcho4KiB(benchmark::State& state) {
    radiosim::RadioModuleSim module({});
    radiosim::Rfc2217Server server(module);
    if (!server.Start(0)) {
        state.SkipWithError("no server");
        return;
    }
    OrvStack::AbortSignal abort;
    abort.event = platform::createEvent(false, false);
    OrvStack::RadioComPortDT port;
    port.SetAbortSignal(&abort);
    if (!port.Open(platform::utf8ToWide(server.Url()), nullptr) || !port.SetDTR(false)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state) {
        uint32_t written = 0, total = 0;
        port.Write(static_cast<uint32_t>(out.size()), out.data(), &written);
        if (!port.ReadAll(0, static_cast<uint32_t>(in.size()), in.data(), 5000, &total) || total != in.size()) {
            state.SkipWithError("echo incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
    port.Close();
    platform::closeHandle(abort.event);
}
BENCHMARK(BM_RadioComPortEcho4KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RadioManagerOpen(benchmark::State& state) {
    radiosim::ModuleConfig config;
    config.rate = static_cast<uint32_t>(state.range(0));
    radiosim::RadioModuleSim module(config);
    radiosim::Rfc2217Server server(module);
    if (!server.Start(0)) {
        state.SkipWithError("no server");
        return;
    }
    OrvStack::RadioSettings settings;
    settings.listenBeforeTalk = 0;
    const std::wstring path = platform::utf8ToWide(server.Url());
    for (auto _ : state) {
        OrvStack::RadioManager manager;
        if (!manager.Open(path, nullptr, settings, nullptr)) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        manager.Close();
        module.SetRate(config.rate);  // back to the starting rate for the next round
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RadioManagerOpen)->Arg(230400)->Arg(1200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
