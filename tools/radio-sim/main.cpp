// radio-sim: a simulated radio module behind an RFC 2217 port server on loopback.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "RadioModuleSim.h"
#include "Rfc2217Server.h"

namespace {

// Stop flag shared by the signal handler, the quit command in control(), the control thread and
// the wait loop in main(). It only ever goes from false to true, so a stop once asked for cannot
// be taken back.
std::atomic<bool> g_quit{false};
// The handler does nothing but store to an atomic, because taking locks, writing to streams or
// allocating memory is not allowed inside a signal handler. The actual shutdown runs in main(),
// which sees the flag at its next poll.
extern "C" void onSignal(int) {
    g_quit = true;
}

// The option list mirrors the if chain in main() and the command list mirrors control(), so a
// change to either has to be repeated here by hand. Defaults such as the rate or the time-outs are
// not set in main(); they are whatever ModuleConfig and InstrumentConfig start with.
const char* const kHelp =
    "usage: radio-sim [options]\n"
    "A simulated Cirronet WIT radio module behind an RFC 2217 port server on loopback.\n"
    "Open it as the COM port rfc2217://127.0.0.1:PORT. One client at a time: a second\n"
    "connection is closed (after half a second's grace for a client that is just leaving).\n"
    "In data mode the host's bytes go over the air, while the carrier is there, to the far\n"
    "radio; behind it, by default, an instrument answers as the far end of the monitored\n"
    "link (radio framing: flag 7E, 7D escapes, the connection index in the tag nibble).\n"
    "The module takes bytes only at its rate and in 8N1; another line format garbles them.\n"
    "Stops on SIGINT/SIGTERM or the control command quit.\n"
    "\n"
    "module options:\n"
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
    "  --carrier-after-config  no carrier until DTR drops after the module took a setting\n"
    "                        (other than sd), that is after the settings sequence\n"
    "  --carrier-ring        signal the far radio on the ring line instead of carrier detect\n"
    "  --refuse-rate N       the port server refuses the host line rate N (repeatable)\n"
    "  --refuse-module-rate N  the module ignores sd requests for the line rate N (repeatable)\n"
    "  --silent              the module never answers\n"
    "  --answer CODE=TEXT    answer the query CODE? with TEXT as it is, e.g. pl=zz for a faulty\n"
    "                        module (repeatable)\n"
    "  --far instrument|echo|discard  what is behind the far radio (default instrument);\n"
    "                        echo sends data back as it came, discard drops it\n"
    "instrument options:\n"
    "  --name TEXT           station name (default PC-HOST-<host name>)\n"
    "  --session N           session id (default the process id)\n"
    "  --info-text TEXT      server info text (default radio-sim)\n"
    "  --info-value N        server info value (default 1)\n"
    "  --max-version N       highest link protocol version offered, 0..3 (default 3)\n"
    "  --timeouts L,R,LOST   link time-outs offered, ms (default 30000,30000,2000)\n"
    "  --address-base N      index i registers as address N + i, N nonzero (default 16)\n"
    "  --orv-version N       version byte of sent packets; low 4 bits pick the checksum\n"
    "                        method (default 1)\n"
    "  --no-ack              do not acknowledge AddToRouterTable\n"
    "  --result N            result code of every response (default 0; bodies are echoed)\n"
    "  --no-answer           never answer requests\n"
    "  --no-pings            never ping (the client then loses the link)\n"
    "  --event-interval MS   a D-Event every MS ms to every registered index (default 0: none)\n"
    "  --event-interface N   interface id of D-Events (default 1)\n"
    "  --event-message N     message id of D-Events (default 1)\n"
    "  --event-from N        device address D-Events come from (default 1)\n"
    "  --verbose             a log line per frame\n"
    "  --help                this text\n"
    "\n"
    "The first line on standard output is \"radio-sim listening on rfc2217://127.0.0.1:PORT\".\n"
    "The instrument logs its events there as lines of their own: \"greet token T resumed\",\n"
    "\"greet token T unknown, WhoAreYou as \\\"NAME\\\" session S\", \"link up (...)\",\n"
    "\"link down (REASON)\", \"index N registered address A\".\n"
    "Control commands on standard input, one per line, each answered with one line that\n"
    "starts with ok or error:\n"
    "  carrier on|off|blip MS      the far radio there, gone, or gone for MS ms\n"
    "  carrier present|absent|drop N|toggle N\n"
    "  silent on|off   firmware M.m   info TEXT   rate N   refuse N\n"
    "  far instrument|echo|discard\n"
    "  reboot [SESSION]            the instrument restarts with a new session id (default\n"
    "                              the next one): the link drops silently, registrations go\n"
    "  rename NAME                 a new station name; the link drops silently\n"
    "  inject HEX                  raw bytes on the air to the host, as they are\n"
    "  frame TAG HEX               one ORV packet (HEX, unstuffed) framed and stuffed at the\n"
    "                              link's version with the tag TAG\n"
    "  event INDEX IFACE MSG [HEX] one D-Event to the client of that index\n"
    "  routers                     per index 0..6: its address, or - when not registered\n"
    "  pings on|off   result N   events MS (D-Event interval, 0 stops)   verbose on|off\n"
    "  status   log (the module's command lines)   quit\n"
    "Broken frames for the host's receiver, as inject recipes (F = a good stuffed frame):\n"
    "  garbage before a frame:           inject 5555F\n"
    "  a flag inside the first 18 bytes: inject 7e4d530100F\n"
    "  a payload cut short by a flag:    a frame whose size field says more than follows,\n"
    "                                    e.g. inject 7e4d5301003f000000000014000000000000000102F\n"
    "  a tag nobody registered:          frame 9 HEX (or a frame with kind byte 0x94)\n";

// Succeeds only if strtoul consumes the whole text and the result fits in 32 bits: "80" gives 80,
// "80x" is refused. *value is written on success only, so a default already in it survives bad
// input. Narrower limits, such as 255 or 65535, are left to the callers.
bool parseUnsigned(const std::string& text, uint32_t* value, int base = 10) {
    // For empty text strtoul returns 0 with end at the terminator, which the check below would
    // take for a valid 0.
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Splits at the first dot and needs a number on both sides: "5.58" gives 5 and 58, while "5",
// ".58" and "5.5.8" are refused. The minor part is a plain integer, so "5.05" means minor 5.
// *major may already be written when the minor part fails, so callers must drop both on false.
bool parseFirmware(const std::string& text, uint32_t* major, uint32_t* minor) {
    const size_t dot = text.find('.');
    return dot != std::string::npos && parseUnsigned(text.substr(0, dot), major) &&
           parseUnsigned(text.substr(dot + 1), minor);
}

// Takes the colon form of the command line, for example "drop:500" for DropAfter with 500 ms. *ms
// is reset first, so present and absent come back with 0. *mode can be set even when the number
// after it is bad, so it counts only if the result is true.
bool parseCarrier(const std::string& text, radiosim::CarrierMode* mode, uint32_t* ms) {
    *ms = 0;
    if (text == "present")
        *mode = radiosim::CarrierMode::Present;
    else if (text == "absent")
        *mode = radiosim::CarrierMode::Absent;
    else if (text.rfind("drop:", 0) == 0) {
        *mode = radiosim::CarrierMode::DropAfter;
        return parseUnsigned(text.substr(5), ms);
    } else if (text.rfind("toggle:", 0) == 0) {
        *mode = radiosim::CarrierMode::Toggle;
        // A toggle needs a period above zero, while drop:0 is accepted and passes a delay of 0 on.
        return parseUnsigned(text.substr(7), ms) && *ms > 0;
    } else {
        return false;
    }
    return true;
}

// The rates the module itself may be set to, the same list as under --rate in the help text. Each
// of them divides 230400 without remainder, and the code computed for --refuse-module-rate relies
// on that; a rate added here has to keep to it.
bool knownRate(uint32_t rate) {
    for (uint32_t r : {230400u, 115200u, 9600u, 19200u, 57600u, 38400u, 28800u, 14400u, 2400u, 1200u}) {
        if (r == rate) return true;
    }
    return false;
}

// Returns the exit code so that main() can report and leave in one statement. 2 means a bad
// command line, 1 that the port could not be opened, and 0 a normal end or --help.
int usageError(const std::string& what) {
    std::cerr << "radio-sim: " << what << " (see --help)\n";
    return 2;
}

// Log lines of the instrument and answers of the control commands share standard output.
std::mutex g_outputLock;

// The lock keeps a line whole when the instrument's log and a control answer come from different
// threads. std::endl flushes each line, so a program reading a pipe gets it at once and nothing is
// left in the buffer when main() ends through std::_Exit, which need not flush streams.
void printLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::cout << line << std::endl;
}

// Reads two digits per byte with no separators: "7e4d" gives 0x7E, 0x4D, and an odd length is
// refused. Empty text succeeds with no bytes, so a caller that needs data has to check for that
// itself. After a failure the vector may hold the bytes converted so far.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint32_t v = 0;
        if (!parseUnsigned(text.substr(i, 2), &v, 16)) return false;
        bytes->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool parseOnOff(const std::string& text, bool* on) {
    if (text == "on")
        *on = true;
    else if (text == "off")
        *on = false;
    else
        return false;
    return true;
}

// Runs one control line and returns its one-line answer, starting with ok or error; the caller
// prints it. Commands that test their argument in the same condition as their name fall through to
// the general error at the end when it is malformed, while the others return their own usage text.
// It runs on the control thread while the port server may be using the same module.
std::string control(radiosim::RadioModuleSim& module, const std::string& line) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command;
    // arg keeps the rest of the line with its inner spaces, which info and rename need for free
    // text. words holds the same text split at white space for commands with several operands.
    // With nothing after the command both stay empty.
    std::getline(in >> std::ws, arg);
    std::istringstream args(arg);
    std::vector<std::string> words;
    for (std::string w; args >> w;) words.push_back(w);
    uint32_t a = 0, b = 0, c = 0;
    bool on = false;
    std::vector<uint8_t> bytes;
    if (command == "carrier") {
        if (arg == "on")
            module.SetCarrier(radiosim::CarrierMode::Present, 0);
        else if (arg == "off")
            module.SetCarrier(radiosim::CarrierMode::Absent, 0);
        else if (words.size() == 2 && words[0] == "blip" && parseUnsigned(words[1], &a))
            module.BlipCarrier(a);
        else {
            radiosim::CarrierMode mode{};
            std::string carrierText = arg;
            const size_t space = carrierText.find(' ');
            // parseCarrier() expects a colon where the control command has a space, so "drop 500"
            // is turned into "drop:500". Only the first space is replaced; anything after the
            // number makes the parse fail, and the module's carrier is then left as it was.
            if (space != std::string::npos) carrierText[space] = ':';
            if (!parseCarrier(carrierText, &mode, &a))
                return "error usage: carrier on|off|blip MS|present|absent|drop N|toggle N";
            module.SetCarrier(mode, a);
        }
        return "ok carrier " + arg;
    }
    if (command == "silent" && parseOnOff(arg, &on)) {
        module.SetSilent(on);
        return "ok";
    }
    if (command == "firmware" && parseFirmware(arg, &a, &b)) {
        module.SetFirmware(a, b);
        return "ok";
    }
    if (command == "info" && !arg.empty()) {
        module.SetInfoLine(arg);
        return "ok";
    }
    if (command == "rate" && parseUnsigned(arg, &a) && knownRate(a)) {
        module.SetRate(a);
        return "ok";
    }
    // Unlike rate, this takes any number, not just a rate the module knows, because it concerns
    // the line rate the host asks the port server for. It matches --refuse-rate, not
    // --refuse-module-rate.
    if (command == "refuse" && parseUnsigned(arg, &a)) {
        module.RefuseHostRate(a);
        return "ok";
    }
    if (command == "far" && (arg == "echo" || arg == "discard" || arg == "instrument")) {
        module.SetFarSide(arg == "echo"      ? radiosim::FarSide::Echo
                          : arg == "discard" ? radiosim::FarSide::Discard
                                             : radiosim::FarSide::Instrument);
        return "ok far " + arg;
    }
    if (command == "status") return "ok " + module.Status() + " " + module.Instrument().Status();
    if (command == "log") {
        std::string out = "ok";
        // The entries are joined with spaces rather than line breaks, because every command is
        // answered with a single line.
        for (const auto& l : module.CommandLog()) out += " " + l;
        return out;
    }
    if (command == "quit") {
        g_quit = true;
        return "ok bye";
    }
    radiosim::FarInstrument& instrument = module.Instrument();
    if (command == "reboot") {
        // Without an argument a stays 0, which asks Reboot() for the default session. A typed 0 is
        // refused, so it cannot be mistaken for that case. The answer reads the session id back
        // from the instrument, so it also shows an id the caller did not choose.
        if (!arg.empty() && (!parseUnsigned(arg, &a) || a == 0)) return "error usage: reboot [SESSION]";
        instrument.Reboot(a);
        return "ok session " + std::to_string(instrument.Session());
    }
    if (command == "rename") {
        if (arg.empty()) return "error usage: rename NAME";
        instrument.Rename(arg);
        return "ok name " + arg;
    }
    if (command == "inject") {
        // The empty check comes first because parseHexBytes() accepts empty text as zero bytes.
        if (arg.empty() || !parseHexBytes(arg, &bytes)) return "error usage: inject HEX";
        if (!module.InjectToHost(bytes)) return "error nothing gets across (no host, command mode or no carrier)";
        return "ok " + std::to_string(bytes.size()) + " bytes";
    }
    if (command == "frame") {
        // The tag has to fit in a nibble, hence the limit of 15. The 14-byte minimum guarantees a
        // full packet header; the bytes are given unstuffed, as the instrument does the framing
        // and stuffing.
        if (words.size() != 2 || !parseUnsigned(words[0], &a) || a > 15 || !parseHexBytes(words[1], &bytes) ||
            bytes.size() < 14)
            return "error usage: frame TAG HEX (TAG 0..15, at least the 14-byte header)";
        instrument.SendPacket(static_cast<uint8_t>(a), bytes);
        return "ok";
    }
    if (command == "event") {
        // The ranges are checked before the casts to uint8_t below, so an index of 256 is reported
        // as an error instead of wrapping to 0. The fourth word is optional, and without it bytes
        // is still empty and the event carries no payload.
        if (words.size() < 3 || words.size() > 4 || !parseUnsigned(words[0], &a) || a > 15 ||
            !parseUnsigned(words[1], &b) || b > 255 || !parseUnsigned(words[2], &c) || c > 255 ||
            (words.size() == 4 && !parseHexBytes(words[3], &bytes)))
            return "error usage: event INDEX IFACE MSG [HEX]";
        if (!instrument.SendEvent(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), bytes))
            return "error index " + words[0] + " is not registered or the link is down";
        return "ok";
    }
    if (command == "routers") return "ok " + instrument.Routers();
    if (command == "pings" && parseOnOff(arg, &on)) {
        instrument.SetPings(on);
        return "ok";
    }
    if (command == "result" && parseUnsigned(arg, &a) && a <= 255) {
        instrument.SetResult(a);
        return "ok";
    }
    if (command == "events" && parseUnsigned(arg, &a)) {
        instrument.SetEventInterval(a);
        return "ok";
    }
    if (command == "verbose" && parseOnOff(arg, &on)) {
        instrument.SetVerbose(on);
        return "ok";
    }
    return "error unknown or malformed command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
    radiosim::ModuleConfig config;
    config.farSide = radiosim::FarSide::Instrument;  // a link must never pass against its own echo
    // An alias into config, so the instrument options land in the same object that is handed to
    // the module after the loop.
    radiosim::InstrumentConfig& far = config.instrument;
    config.log = printLine;
    uint32_t port = 0;
    bool ipv6 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as a flag. It fails only at the end of the command line: a value that starts
        // with dashes is taken as it is.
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
            // The serial number is read as hex and limited to 24 bits: 0A1B2C becomes 662316.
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
            // Converts the line rate into the divisor code the refusal set is keyed by: 230400
            // gives 0, 115200 gives 1, 9600 gives 23 and 1200 gives 191. knownRate() has already
            // ruled out 0, which would divide by zero, and any rate whose code would not fit in a
            // byte.
            config.refusedRateCodes.insert(static_cast<uint8_t>(230400 / n - 1));
        } else if (flag == "--answer") {
            // The query code must be exactly two characters, so the equals sign has to be at
            // position 2: "pl=zz" stores "zz" under "pl". A missing value gives npos and fails the
            // same test. The text after the sign may be empty or contain further equals signs.
            const size_t eq = (value(&v) ? v.find('=') : std::string::npos);
            if (eq != 2) return usageError("bad --answer");
            config.answers[v.substr(0, 2)] = v.substr(3);
        } else if (flag == "--silent") {
            config.silent = true;
        } else if (flag == "--far") {
            if (!value(&v) || (v != "echo" && v != "discard" && v != "instrument")) return usageError("bad --far");
            config.farSide = v == "echo"      ? radiosim::FarSide::Echo
                             : v == "discard" ? radiosim::FarSide::Discard
                                              : radiosim::FarSide::Instrument;
        } else if (flag == "--carrier-after-config") {
            config.carrierAfterConfig = true;
        } else if (flag == "--name") {
            if (!value(&far.name) || far.name.empty()) return usageError("bad --name");
        } else if (flag == "--session") {
            if (!value(&v) || !parseUnsigned(v, &far.session) || far.session == 0) return usageError("bad --session");
        } else if (flag == "--info-text") {
            if (!value(&far.infoText)) return usageError("bad --info-text");
        } else if (flag == "--info-value") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 65535) return usageError("bad --info-value");
            far.infoValue = static_cast<uint16_t>(n);
        } else if (flag == "--max-version") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 3) return usageError("bad --max-version");
            far.maxVersion = static_cast<uint8_t>(n);
        } else if (flag == "--timeouts") {
            if (!value(&v) || std::sscanf(v.c_str(), "%u,%u,%u", &far.local, &far.remote, &far.lost) != 3)
                return usageError("--timeouts wants L,R,LOST");
        } else if (flag == "--address-base") {
            // The upper limit leaves room for index 15, the highest a tag nibble can hold: 65520 +
            // 15 is 65535, the last 16-bit address.
            if (!value(&v) || !parseUnsigned(v, &n) || n == 0 || n > 65535 - 15)
                return usageError("bad --address-base");
            far.addressBase = static_cast<uint16_t>(n);
        } else if (flag == "--orv-version") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 255) return usageError("bad --orv-version");
            far.orvVersion = static_cast<uint8_t>(n);
        } else if (flag == "--no-ack") {
            far.ack = false;
        } else if (flag == "--result") {
            if (!value(&v) || !parseUnsigned(v, &far.result) || far.result > 255) return usageError("bad --result");
        } else if (flag == "--no-answer") {
            far.answer = false;
        } else if (flag == "--no-pings") {
            far.pings = false;
        } else if (flag == "--event-interval") {
            if (!value(&v) || !parseUnsigned(v, &far.eventIntervalMs)) return usageError("bad --event-interval");
        } else if (flag == "--event-interface" || flag == "--event-message") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 255) return usageError("bad " + flag);
            (flag == "--event-interface" ? far.eventInterface : far.eventMessage) = static_cast<uint8_t>(n);
        } else if (flag == "--event-from") {
            if (!value(&v) || !parseUnsigned(v, &n) || n > 65535) return usageError("bad --event-from");
            far.eventFrom = static_cast<uint16_t>(n);
        } else if (flag == "--verbose" || flag == "-v") {
            far.verbose = true;
        } else {
            return usageError("unknown option " + flag);
        }
    }

    // Built only after all options are read, since the module gets its settings here. The server
    // keeps a reference to the module, so the module must be declared first: on the early return
    // below the server is then destroyed before it.
    radiosim::RadioModuleSim module(config);
    radiosim::Rfc2217Server server(module);
    // The cast loses nothing, because --port has already been limited to 65535.
    if (!server.Start(static_cast<uint16_t>(port), ipv6)) {
        std::cerr << "radio-sim: cannot listen on port " << port << "\n";
        return 1;
    }
    // Installed only once the server is listening. Until then SIGINT and SIGTERM keep their
    // default action and end the process directly.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Printed after Start() has succeeded, so a script can wait for this line before it connects.
    // It uses the server's own URL, because with port 0 the number in port is not the one in use.
    printLine("radio-sim listening on " + server.Url());

    // Control lines from standard input; its end only stops the control input.
    std::thread([&module] {
        std::string line;
        // The flag is tested before each read, so after quit no further line is taken. A signal
        // does not wake a read that is already waiting, which is why the thread is detached and
        // not joined.
        while (!g_quit && std::getline(std::cin, line)) {
            // Input with Windows line endings leaves a carriage return at the end, which would
            // otherwise become part of the argument and make "silent on" fail. Blank lines are
            // skipped without an answer.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            printLine(control(module, line));
        }
    }).detach();

    while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Has to be called explicitly, because std::_Exit runs no destructors for local objects.
    // Leaving that way also means module is not destroyed while the detached control thread may
    // still be using its reference to it.
    server.Stop();
    printLine("radio-sim stopped after " + std::to_string(server.ClientsServed()) + " client(s)");
    // The control thread may sit in a read of standard input: end without waiting for it.
    std::_Exit(0);
}
