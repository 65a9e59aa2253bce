// orvctl: a host tool for field instruments. Its commands use the library through the
// public header only; beside that, the TCP probe that explains a silent connect failure
// uses the platform layer's sockets, and the demo starts the simulators with the
// project's child-process helper.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Demo.h"
#include "Interpreter.h"
#include "Output.h"

using namespace orvctl;

namespace {

const char* const kHelp =
    "usage: orvctl COMMAND [ARGS] [, COMMAND [ARGS]]...\n"
    "       orvctl shell            commands from standard input, one per line\n"
    "       orvctl demo [--sim PATH] [--radio-sim PATH]\n"
    "                                a guided session against the simulators it starts\n"
    "\n"
    "       orvctl --version\n"
    "\n"
    "Commands (one connection per run):\n"
    "  connect tcp|udp HOST PORT [LINK_MS]  connect; prints the address and server info\n"
    "                                (UDP takes a dotted IPv4 address and a decimal port);\n"
    "                                when it fails, says why from the library's traces\n"
    "  connect radio COMNAME [NETWORK [LOCKOUT]]  connect over a radio module (COMNAME:\n"
    "                                COM3, \\\\.\\COM10, /dev/ttyUSB0, rfc2217://HOST:PORT;\n"
    "                                NETWORK 0..63 or 255, default 0; LOCKOUT default 0)\n"
    "  info                          address and server protocol info\n"
    "  request [-d DEVICE] [-c] IFACE MSG TIMEOUT_S [HEX]\n"
    "                                send a request (-c: over the logical connection) and\n"
    "                                print the decoded response\n"
    "  event [-d DEVICE] [-c] IFACE MSG [HEX]   send a D-Event\n"
    "  setup DEVICE | delete DEVICE  open or close a logical connection to a device\n"
    "  listen MS                     wait MS milliseconds, printing events as they come\n"
    "  traces LEVEL|off              show trace records of level LEVEL and below\n"
    "  raw on|off                    show every packet in both directions\n"
    "  capture FILE.pcapng [PORT]|off  record the raw packets for Wireshark (no tcpdump needed)\n"
    "  switch tcp|udp HOST PORT [TIMEOUT_MS]  switch the transport of the live connection\n"
    "  switch radio COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]]  the same onto a radio module\n"
    "  timeout MS                    how long connect waits for an address (default 5000)\n"
    "  sleep MS | disconnect | quit\n"
    "\n"
    "Events, address changes, traces and raw packets are printed as they arrive.\n"
    "Errors and usage go to standard error, and so do the library's own console lines\n"
    "unless ORVCLIENT_CONSOLE says otherwise (stdout, stderr, off). Exit codes: 0 ok, 1 a request or command\n"
    "failed, 2 usage, 3 could not connect; commands stop at the first failure, shell runs\n"
    "them all and ends with the code of the last one that failed.\n"
    "Example: orvctl connect tcp 127.0.0.1 5555 , request 7 3 2 68656c6c6f , listen 1000\n";

// The library's own console lines would mix with the results on standard output: they
// go to standard error unless the user chose. The library reads the variable at its first
// line, which comes after this.
void KeepConsoleOffStdout() {
    if (std::getenv("ORVCLIENT_CONSOLE") != nullptr) return;
#if defined(_WIN32)
    _putenv_s("ORVCLIENT_CONSOLE", "stderr");
#else
    setenv("ORVCLIENT_CONSOLE", "stderr", 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    KeepConsoleOffStdout();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args[0] == "--version") {
        std::printf("orvctl %s\n", ORVCTL_VERSION);
        return kExitOk;
    }
    if (args[0] == "demo") {
        std::string sim, radioSim;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--sim" && i + 1 < args.size()) {
                sim = args[++i];
            } else if (args[i] == "--radio-sim" && i + 1 < args.size()) {
                radioSim = args[++i];
            } else {
                std::fprintf(stderr, "orvctl demo: unknown argument %s\n", args[i].c_str());
                return kExitUsage;
            }
        }
        return RunDemo(FindTool(sim, "orv-sim"), FindTool(radioSim, "radio-sim"));
    }
    Host host;
    bool quit = false;
    if (args[0] == "shell") {
        if (args.size() != 1) {
            Error("usage: orvctl shell (commands come from standard input)");
            return kExitUsage;
        }
        int last = kExitOk;
        std::string line;
        while (!quit && std::getline(std::cin, line)) {
            const int code = host.Run(Split(line), &quit);
            if (code != kExitOk) last = code;
        }
        return last;
    }
    // Commands separated by a lone comma; the first failure ends the run with its code.
    std::vector<std::string> command;
    for (size_t i = 0; i <= args.size() && !quit; ++i) {
        if (i == args.size() || args[i] == ",") {
            const int code = host.Run(command, &quit);
            if (code != kExitOk) return code;
            command.clear();
        } else {
            command.push_back(args[i]);
        }
    }
    return kExitOk;
}
