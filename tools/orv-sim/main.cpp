// orv-sim: a simulated instrument for hosts and tests, on loopback by default.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "UdpServer.h"
#include "platform/Threads.h"

namespace {

// The type a signal handler may portably write. The handler does nothing else; the main loop polls
// the flag and does the actual stopping.
volatile std::sig_atomic_t g_signalled = 0;

extern "C" void OnSignal(int) {
    g_signalled = 1;
}

// Serves both --help and the "help" command, which prints from the first "  status " onwards. Keep
// the command list last and that line first in it, or the command prints the wrong part.
const char* const kHelp =
    "usage: orv-sim [options]\n"
    "A simulated instrument: the answering side of the monitored TCP link, a router that\n"
    "registers clients and devices that answer FI requests and send D-Events.\n"
    "\n"
    "Transport:\n"
    "  --host ADDR           address to listen on (default 127.0.0.1)\n"
    "  --port N              TCP port (default 5555; 0 picks a free one)\n"
    "  --udp-port N          UDP port (default 6555; 0 picks a free one)\n"
    "  --no-udp              no UDP side\n"
    "Identity:\n"
    "  --name TEXT           station name (default PC-HOST-<host name>)\n"
    "  --session N           session id (default the process id)\n"
    "  --info-text TEXT      server info text (default orv-sim)\n"
    "  --info-value N        server info value (default 1)\n"
    "  --max-version N       highest link protocol version offered, 0..3 (default 3)\n"
    "  --timeouts L,R,LOST   link time-outs offered, ms (default 30000,30000,2000)\n"
    "Router and devices:\n"
    "  --address-base N      first client ORV address, nonzero (default 16)\n"
    "  --udp-address-base N  first address of UDP clients (default address base + 1000)\n"
    "  --udp-fresh-address   give UDP clients new addresses, not the ones they ask for\n"
    "  --orv-version N       version byte of sent packets; low 4 bits pick the checksum\n"
    "                        method (default 1)\n"
    "  --no-ack              do not acknowledge AddToRouterTable\n"
    "  --result N            result code of every response (default 0)\n"
    "  --delay MS            delay before every response (default 0)\n"
    "  --no-answer           never answer requests\n"
    "  --no-echo             responses carry no body (default: echo of the request body)\n"
    "  --event-rate N        D-Events per second to every registered client (default 0)\n"
    "  --event-interface N   interface id of D-Events (default 1)\n"
    "  --event-message N     message id of D-Events (default 1)\n"
    "  --event-from N        device address D-Events come from (default 1)\n"
    "Faults:\n"
    "  --no-handshake        accept connections but never greet (a hung instrument)\n"
    "  --no-pings            never ping (the client then loses the link)\n"
    "Output:\n"
    "  --verbose             one log line per frame\n"
    "  --help                this text\n"
    "\n"
    "Log lines go to standard error. The first line on standard output is\n"
    "\"listening HOST:PORT\", the second \"udp listening HOST:PORT\" (unless --no-udp). Commands are read from "
    "standard input, one per line, and\n"
    "each is answered on standard output with \"ok ...\" or \"error ...\":\n"
    "  status                     port, connections, registrations, identity\n"
    "  drop [all|ID]              cut connections without Goodbye\n"
    "  close [all|ID]             close connections with Goodbye\n"
    "  pings on|off               stop or resume pinging\n"
    "  reboot [SESSION]           new session id (default: the next one); drops all\n"
    "  rename NAME                another station name; drops all\n"
    "  refuse MS                  refuse connections for MS milliseconds\n"
    "  event [IFACE [MSG [HEX]]]  one D-Event to every registered client\n"
    "  rate N                     D-Events per second (0 stops them)\n"
    "  burst N [IFACE [HEX]] [batch B]  N D-Events back to back to every registered\n"
    "                             client (batch: B frames to a send call)\n"
    "  result N | delay MS        responses from now on\n"
    "  answer|ack|handshake|verbose on|off\n"
    "  udp status|drop [all|ID]|keep on|off   the UDP side (drop: an empty datagram\n"
    "                             ends the client's link)\n"
    "  udp event [IFACE [MSG [HEX|- [FROM]]]]  one D-Event to every UDP client\n"
    "  udp burst N                N D-Events back to back to every UDP client\n"
    "  help                       this list of commands\n"
    "  quit                       stop (as SIGINT and SIGTERM do)\n";

// Parses a whole argument as a number no larger than max, in decimal, hex with 0x or octal with a
// leading 0. With a max of 65535, "65535" passes and "65536" is refused, so callers can narrow the
// result without losing bits. *value is left alone on failure.
bool Number(const char* text, uint32_t* value, uint32_t max) {
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used != std::strlen(text) || v > max) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Guards the queue between the reader thread, which appends lines, and the main loop, which takes
// them all at once. The queue lives outside main because the detached reader can outlast main's
// local variables.
std::mutex g_commands_lock;
std::vector<std::string> g_commands;
bool g_input_ended = false;

}  // namespace

// Parses the options, starts TCP and then UDP, and runs commands and ticks on this thread until
// told to stop. Returns 0 after a normal stop or --help, 1 if a needed port cannot be had and 2
// for a bad option.
int main(int argc, char** argv) {
    orvsim::Config config;
    orvsim::UdpConfig udpConfig;
    // The two "given" flags tell a chosen value from a default: a chosen UDP port makes failure to
    // get it fatal, and a chosen UDP base is not overwritten by the one derived from the TCP base.
    bool udp = true, udpPortGiven = false, udpBaseGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value, whatever it looks like. It advances the
        // loop's own i, so the value is not read as an option in the next round.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orv-sim: %s needs a value\n", arg.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Reports a missing or bad value itself, so the option branches only have to pass the
        // failure on through ok.
        auto number = [&](uint32_t max, uint32_t* out) {
            const char* v = nullptr;
            if (!value(&v)) return false;
            if (!Number(v, out, max)) {
                std::fprintf(stderr, "orv-sim: bad value for %s: %s\n", arg.c_str(), v);
                return false;
            }
            return true;
        };
        const char* text = nullptr;
        uint32_t n = 0;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--host") {
            // The pattern used by the branches below: the right side of && runs only if the value
            // was read, and the comma expression stores it and yields true. A failed option thus
            // leaves the config as it was.
            ok = value(&text) && (config.host = text, true);
        } else if (arg == "--port") {
            ok = number(65535, &n) && (config.port = static_cast<uint16_t>(n), true);
        } else if (arg == "--udp-port") {
            ok = number(65535, &n) && (udpConfig.port = static_cast<uint16_t>(n), udpPortGiven = true);
        } else if (arg == "--no-udp") {
            udp = false;
        } else if (arg == "--udp-address-base") {
            // 0 is refused because it marks a client without an address.
            ok = number(65535, &n) && n != 0 && (udpConfig.addressBase = static_cast<uint16_t>(n), udpBaseGiven = true);
        } else if (arg == "--udp-fresh-address") {
            udpConfig.keepRequested = false;
        } else if (arg == "--name") {
            ok = value(&text) && (config.name = text, true);
        } else if (arg == "--session") {
            // A 32-bit field can be filled directly; narrower ones go through n and a cast after
            // the range check.
            ok = number(0xFFFFFFFFu, &config.session);
        } else if (arg == "--info-text") {
            ok = value(&text) && (config.infoText = text, true);
        } else if (arg == "--info-value") {
            ok = number(65535, &n) && (config.infoValue = static_cast<uint16_t>(n), true);
        } else if (arg == "--max-version") {
            ok = number(3, &n) && (config.maxVersion = static_cast<uint8_t>(n), true);
        } else if (arg == "--timeouts") {
            // All three numbers must be there: "30000,30000" converts only two and is refused.
            ok = value(&text) && std::sscanf(text, "%u,%u,%u", &config.local, &config.remote, &config.lost) == 3;
            if (!ok) std::fprintf(stderr, "orv-sim: --timeouts wants L,R,LOST\n");
        } else if (arg == "--address-base") {
            ok = number(65535, &n) && n != 0 && (config.addressBase = static_cast<uint16_t>(n), true);
        } else if (arg == "--orv-version") {
            ok = number(255, &n) && (config.orvVersion = static_cast<uint8_t>(n), true);
        } else if (arg == "--no-ack") {
            config.ack = false;
        } else if (arg == "--result") {
            ok = number(255, &config.result);
        } else if (arg == "--delay") {
            ok = number(0xFFFFFFFFu, &config.delayMs);
        } else if (arg == "--no-answer") {
            config.answer = false;
        } else if (arg == "--no-echo") {
            config.echo = false;
        } else if (arg == "--event-rate") {
            // Turns a rate into a whole number of milliseconds, rounding down: 50 gives 20 ms, and
            // 300 gives 3 ms, which is slightly faster than asked. The limit of 1000 keeps the
            // quotient at 1 or more, since an interval of 0 means no events.
            ok = number(1000, &n) && (config.eventIntervalMs = n == 0 ? 0 : 1000 / n, true);
        } else if (arg == "--event-interface") {
            ok = number(255, &n) && (config.eventInterface = static_cast<uint8_t>(n), true);
        } else if (arg == "--event-message") {
            ok = number(255, &n) && (config.eventMessage = static_cast<uint8_t>(n), true);
        } else if (arg == "--event-from") {
            ok = number(65535, &n) && (config.eventFrom = static_cast<uint16_t>(n), true);
        } else if (arg == "--no-handshake") {
            config.handshake = false;
        } else if (arg == "--no-pings") {
            config.pings = false;
        } else if (arg == "--verbose" || arg == "-v") {
            config.verbose = true;
        } else {
            std::fprintf(stderr, "orv-sim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        if (!ok) return 2;
    }

    // Installed before anything is started, so a signal during startup is remembered and the main
    // loop ends without a first pass.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // Declared before udpServer, which keeps a reference to it. Locals are destroyed in reverse
    // order, so the simulator outlives the UDP side on each return path.
    orvsim::Simulator sim(config);
    if (!sim.Start()) return 1;
    // Prints the port in use, not the configured one, so that a parent process which passed 0 can
    // learn it from this line.
    std::printf("listening %s:%u\n", config.host.c_str(), static_cast<unsigned>(sim.Port()));
    udpConfig.host = config.host;
    // 16 becomes 1016, which keeps the two ranges apart at the start. The sum is cut to 16 bits,
    // so a base of 64536 gives 0, which the UdpServer constructor turns into 1.
    if (!udpBaseGiven) udpConfig.addressBase = static_cast<uint16_t>(config.addressBase + 1000);
    // Built even with --no-udp. It is then never started, but "udp" commands still reach it and
    // the Stop at the end has nothing to close.
    orvsim::UdpServer udpServer(sim, udpConfig);
    if (udp && udpServer.Start()) {
        // Printed only once the socket is bound. If the default UDP port is taken, this line is
        // absent and the simulator goes on with TCP alone.
        std::printf("udp listening %s:%u\n", config.host.c_str(), static_cast<unsigned>(udpServer.Port()));
    } else if (udp && udpPortGiven) {
        return 1;  // asked for and not to be had
    }
    // Standard output into a pipe is usually buffered in full, so without this a parent waiting
    // for the listening lines would not see them.
    std::fflush(stdout);

    // Blocking reads of standard input have no portable way to be cut short, so the reader
    // is left to end with the process.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Taken only after a line has arrived. Holding the lock during the blocking read would
            // stall the main loop.
            std::lock_guard<std::mutex> g(g_commands_lock);
            g_commands.push_back(line);
        }
        std::lock_guard<std::mutex> g(g_commands_lock);
        g_input_ended = true;
    }).detach();

    bool quit = false;
    // The end of standard input does not end this loop; only "quit" or a signal does.
    while (!quit && g_signalled == 0) {
        std::vector<std::string> commands;
        {
            std::lock_guard<std::mutex> g(g_commands_lock);
            // Swapping with an empty vector takes all waiting lines in one short step, so commands
            // run without the lock and the reader can go on queuing.
            commands.swap(g_commands);
        }
        // The whole batch is run before quit is looked at again, so lines that arrived together
        // with "quit" are still answered.
        for (const std::string& c : commands) {
            if (c == "help") {
                // The command part of the usage text, then the answer line.
                const char* list = std::strstr(kHelp, "  status ");
                std::printf("%sok help\n", list != nullptr ? list : "");
                std::fflush(stdout);
                continue;
            }
            // rfind with position 0 can match only at the start, which makes it a prefix test. The
            // UDP side gets the line with its "udp" word and skips that itself.
            const std::string answer = c.rfind("udp", 0) == 0 ? udpServer.Command(c) : sim.Command(c, &quit);
            if (!answer.empty()) {
                std::printf("%s\n", answer.c_str());
                // Flushed per answer, because a controlling process may wait for this one before
                // it sends the next command.
                std::fflush(stdout);
            }
        }
        // Runs on the same thread as the commands, so the two never overlap. The sleep below sets
        // the pace and means a command can wait about 10 ms.
        sim.Tick();
        platform::sleepMs(10);
    }
    // The UDP thread calls Snapshot and Log on the simulator, so it is stopped before the
    // simulator shuts down.
    udpServer.Stop();
    sim.Shutdown();
    std::fflush(stdout);
    return 0;
}
