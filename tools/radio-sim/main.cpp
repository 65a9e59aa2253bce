// radio-sim: a simulated radio module behind an RFC 2217 port server on loopback.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "RadioModuleSim.h"
#include "Rfc2217Server.h"

namespace {

std::atomic<bool> g_quit{false};
extern "C" void onSignal(int) { g_quit = true; }

const char* const kHelp =
    "usage: radio-sim [options]\n"
    "A simulated Cirronet WIT radio module behind an RFC 2217 port server on loopback.\n"
    "Open it as the COM port rfc2217://127.0.0.1:PORT. One client at a time: a second\n"
    "connection is closed (after half a second's grace for a client that is just leaving).\n"
    "Stops on SIGINT/SIGTERM or the control command quit.\n"
    "\n"
    "options:\n"
    "  --port N              TCP port to listen on (default 0: a free one, printed at start)\n"
    "  --ipv6                listen on ::1 instead of 127.0.0.1\n"
    "  --rate N              the module's serial rate at start (default 230400); one of\n"
    "                        230400 115200 9600 19200 57600 38400 28800 14400 2400 1200\n"
    "  --firmware M.m        firmware version in the info line (default 5.58)\n"
    "  --model N             model number in the info line (default 2410)\n"
    "  --serial HEX          24-bit serial number answered to zh?/zm?/zl? (default 0A1B2C)\n"
    "  --info TEXT           the whole info line printed after z! (should end with ])\n"
    "  --pl N                answer to pl?, the largest packet payload (default 80)\n"
    "  --wr N                answer to wr? (default 0)\n"
    "  --carrier MODE        far radio: present (default), absent, drop:N (drops N ms after\n"
    "                        the client connects), toggle:N (flips every N ms)\n"
    "  --carrier-ring        signal the far radio on the ring line instead of carrier detect\n"
    "  --refuse-rate N       the port server refuses the host line rate N (repeatable)\n"
    "  --refuse-module-rate N  the module ignores sd requests for the line rate N (repeatable)\n"
    "  --silent              the module never answers\n"
    "  --answer CODE=TEXT    answer the query CODE? with TEXT as it is, e.g. pl=zz for a faulty\n"
    "                        module (repeatable)\n"
    "  --far echo|discard    what the far radio does with data (default echo)\n"
    "  --help                this text\n"
    "\n"
    "control commands on standard input, one per line:\n"
    "  carrier present|absent|drop N|toggle N   silent on|off   firmware M.m\n"
    "  info TEXT   rate N   refuse N   far echo|discard   status   log   quit\n";

bool parseUnsigned(const std::string& text, uint32_t* value, int base = 10) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parseFirmware(const std::string& text, uint32_t* major, uint32_t* minor) {
    const size_t dot = text.find('.');
    return dot != std::string::npos && parseUnsigned(text.substr(0, dot), major) &&
           parseUnsigned(text.substr(dot + 1), minor);
}

bool parseCarrier(const std::string& text, radiosim::CarrierMode* mode, uint32_t* ms) {
    *ms = 0;
    if (text == "present") *mode = radiosim::CarrierMode::Present;
    else if (text == "absent") *mode = radiosim::CarrierMode::Absent;
    else if (text.rfind("drop:", 0) == 0) {
        *mode = radiosim::CarrierMode::DropAfter;
        return parseUnsigned(text.substr(5), ms);
    } else if (text.rfind("toggle:", 0) == 0) {
        *mode = radiosim::CarrierMode::Toggle;
        return parseUnsigned(text.substr(7), ms) && *ms > 0;
    } else {
        return false;
    }
    return true;
}

bool knownRate(uint32_t rate) {
    for (uint32_t r : {230400u, 115200u, 9600u, 19200u, 57600u, 38400u, 28800u, 14400u, 2400u, 1200u}) {
        if (r == rate) return true;
    }
    return false;
}

int usageError(const std::string& what) {
    std::cerr << "radio-sim: " << what << " (see --help)\n";
    return 2;
}

void control(radiosim::RadioModuleSim& module, const std::string& line) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command;
    std::getline(in >> std::ws, arg);
    uint32_t a = 0, b = 0;
    if (command == "carrier") {
        radiosim::CarrierMode mode{};
        std::string carrierText = arg;
        const size_t space = carrierText.find(' ');
        if (space != std::string::npos) carrierText[space] = ':';
        if (parseCarrier(carrierText, &mode, &a)) module.SetCarrier(mode, a);
        else std::cout << "bad carrier\n";
    } else if (command == "silent") {
        module.SetSilent(arg == "on");
    } else if (command == "firmware" && parseFirmware(arg, &a, &b)) {
        module.SetFirmware(a, b);
    } else if (command == "info" && !arg.empty()) {
        module.SetInfoLine(arg);
    } else if (command == "rate" && parseUnsigned(arg, &a) && knownRate(a)) {
        module.SetRate(a);
    } else if (command == "refuse" && parseUnsigned(arg, &a)) {
        module.RefuseHostRate(a);
    } else if (command == "far" && (arg == "echo" || arg == "discard")) {
        module.SetFarSide(arg == "echo" ? radiosim::FarSide::Echo : radiosim::FarSide::Discard);
    } else if (command == "status") {
        std::cout << module.Status() << "\n";
    } else if (command == "log") {
        for (const auto& l : module.CommandLog()) std::cout << l << "\n";
    } else if (command == "quit") {
        g_quit = true;
    } else if (!command.empty()) {
        std::cout << "unknown control command: " << line << "\n";
    }
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    radiosim::ModuleConfig config;
    uint32_t port = 0;
    bool ipv6 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        uint32_t n = 0;
        if (flag == "--help" || flag == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (flag == "--port") {
            if (!value(&v) || !parseUnsigned(v, &port) || port > 65535) return usageError("bad --port");
        } else if (flag == "--ipv6") {
            ipv6 = true;
        } else if (flag == "--rate") {
            if (!value(&v) || !parseUnsigned(v, &n) || !knownRate(n)) return usageError("bad --rate");
            config.rate = n;
        } else if (flag == "--firmware") {
            if (!value(&v) || !parseFirmware(v, &config.firmwareMajor, &config.firmwareMinor))
                return usageError("bad --firmware");
        } else if (flag == "--model") {
            if (!value(&v) || !parseUnsigned(v, &config.model)) return usageError("bad --model");
        } else if (flag == "--serial") {
            if (!value(&v) || !parseUnsigned(v, &n, 16) || n > 0xFFFFFF) return usageError("bad --serial");
            config.serialNumber = n;
        } else if (flag == "--info") {
            if (!value(&config.infoLine)) return usageError("bad --info");
        } else if (flag == "--pl" || flag == "--wr") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 255) return usageError("bad " + flag);
            (flag == "--pl" ? config.plAnswer : config.wrAnswer) = static_cast<uint8_t>(n);
        } else if (flag == "--carrier") {
            if (!value(&v) || !parseCarrier(v, &config.carrier, &config.carrierMs)) return usageError("bad --carrier");
        } else if (flag == "--carrier-ring") {
            config.carrierOnRing = true;
        } else if (flag == "--refuse-rate") {
            if (!value(&v) || !parseUnsigned(v, &n)) return usageError("bad --refuse-rate");
            config.refusedRates.insert(n);
        } else if (flag == "--refuse-module-rate") {
            if (!value(&v) || !parseUnsigned(v, &n) || !knownRate(n)) return usageError("bad --refuse-module-rate");
            config.refusedRateCodes.insert(static_cast<uint8_t>(230400 / n - 1));
        } else if (flag == "--answer") {
            const size_t eq = (value(&v) ? v.find('=') : std::string::npos);
            if (eq != 2) return usageError("bad --answer");
            config.answers[v.substr(0, 2)] = v.substr(3);
        } else if (flag == "--silent") {
            config.silent = true;
        } else if (flag == "--far") {
            if (!value(&v) || (v != "echo" && v != "discard")) return usageError("bad --far");
            config.farSide = v == "echo" ? radiosim::FarSide::Echo : radiosim::FarSide::Discard;
        } else {
            return usageError("unknown option " + flag);
        }
    }

    radiosim::RadioModuleSim module(config);
    radiosim::Rfc2217Server server(module);
    if (!server.Start(static_cast<uint16_t>(port), ipv6)) {
        std::cerr << "radio-sim: cannot listen on port " << port << "\n";
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "radio-sim listening on " << server.Url() << std::endl;

    // Control lines from standard input; its end only stops the control input.
    std::thread([&module] {
        std::string line;
        while (!g_quit && std::getline(std::cin, line)) control(module, line);
    }).detach();

    while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    std::cout << "radio-sim stopped after " << server.ClientsServed() << " client(s)" << std::endl;
    // The control thread may sit in a read of standard input: end without waiting for it.
    std::_Exit(0);
}
