// bench-instrument [--serving-threads N]: the benchmarks' own instrument as a process of
// its own, so that what a host process costs is measured without it (with N, N threads
// serve every connection as its input comes, for very many quiet connections, instead of a
// thread per connection). Prints "tcp PORT" and "udp PORT", then
// reads commands, one per line, each answered with "ok ..." or "error ...":
//   burst ADDRESS COUNT BATCH [PAYLOAD_BYTES]   D-Events to one client (0: all), BATCH
//                                               frames per send
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "Instrument.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
    benchsupport::InstrumentConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--serving-threads" && i + 1 < argc) {
            config.servingThreads = static_cast<uint32_t>(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench-instrument [--serving-threads N]\n");
            return 2;
        }
    }
    // Room for as many connections as the system lets this process have.
    if (config.servingThreads != 0) platform::raiseOpenFileLimit();
    benchsupport::Instrument instrument(config);
    if (!instrument.Start()) {
        std::fprintf(stderr, "bench-instrument: cannot open its sockets\n");
        return 1;
    }
    std::printf("tcp %u\nudp %u\n", instrument.TcpPort(), instrument.UdpPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "quit") break;
        if (verb == "burst") {
            unsigned address = 0, count = 0, batch = 1, payload = 32;
            if (!(in >> address >> count >> batch) || address > 65535) {
                std::printf("error usage: burst ADDRESS COUNT BATCH [PAYLOAD_BYTES]\n");
            } else {
                in >> payload;
                const unsigned long long n = instrument.Burst(static_cast<uint16_t>(address), count, batch, payload);
                std::printf("ok %llu\n", n);
            }
        } else if (!verb.empty()) {
            std::printf("error unknown command %s\n", verb.c_str());
        }
        std::fflush(stdout);
    }
    instrument.Stop();
    std::printf("ok bye\n");
    return 0;
}
