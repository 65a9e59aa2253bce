/*
 * Runs one orvctl command at a time against the client library. Host::Run looks the verb up in
 * kCommands and calls the matching method, which checks its words, calls the library with the
 * current handle, prints the outcome and returns an exit code; bad words are thrown as BadArgument
 * and end in Run as a usage message. Connecting replaces the old link and collects the library's
 * traces, so that a failure can be explained. The callbacks receive no context pointer and
 * therefore share the globals here with the commands.
 */
#include "Interpreter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "Capture.h"
#include "Diagnosis.h"
#include "Output.h"
#include "orvclient/orvclient.h"

namespace orvctl {

namespace {

// One line per command: its verb, its usage, and what runs it.
struct Command {
    const char* verb;
    const char* usage;
    // Returns an exit code, or throws BadArgument, which Host::Run answers with the usage text of
    // this entry.
    int (*run)(Host&, const Words&);
};

// Where two verbs share a method, as setup and delete or listen and sleep do, the method looks at
// word 0 to tell them apart.
const Command kCommands[] = {
    {"connect", "connect tcp|udp HOST PORT [LINK_MS] | connect radio COMNAME [NETWORK [LOCKOUT]]",
     [](Host& h, const Words& w) { return h.Connect(w); }},
    {"info", "info",
     [](Host& h, const Words& w) {
         // Info takes no words, so surplus ones have to be refused here.
         ArgumentCount(w, 0, 0);
         return h.Info();
     }},
    {"request", "request [-d DEVICE] [-c] IFACE MSG TIMEOUT_S [HEX]",
     [](Host& h, const Words& w) { return h.Request(w); }},
    {"event", "event [-d DEVICE] [-c] IFACE MSG [HEX]", [](Host& h, const Words& w) { return h.Event(w); }},
    {"setup", "setup DEVICE", [](Host& h, const Words& w) { return h.Device(w); }},
    {"delete", "delete DEVICE", [](Host& h, const Words& w) { return h.Device(w); }},
    {"listen", "listen MS", [](Host& h, const Words& w) { return h.Listen(w); }},
    {"sleep", "sleep MS", [](Host& h, const Words& w) { return h.Listen(w); }},
    {"traces", "traces LEVEL|off", [](Host& h, const Words& w) { return h.Traces(w); }},
    {"timeout", "timeout MS", [](Host& h, const Words& w) { return h.Timeout(w); }},
    {"raw", "raw on|off", [](Host& h, const Words& w) { return h.Raw(w); }},
    {"capture", "capture FILE.pcapng [PORT] | capture off",
     [](Host& h, const Words& w) { return CaptureCommand(w, h.Handle()); }},
    {"switch", "switch tcp|udp HOST PORT [TIMEOUT_MS] | switch radio COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]]",
     [](Host& h, const Words& w) { return h.Switch(w); }},
    {"disconnect", "disconnect",
     [](Host& h, const Words& w) {
         ArgumentCount(w, 0, 0);
         h.Disconnect();
         return 0;
     }},
};

// ---- arguments ------------------------------------------------------------------------

bool AllDigits(const std::string& text) {
    // The explicit range keeps out signs, blanks and digits of other scripts. An empty text does
    // not count as a number.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A TCP port may also be a service name; a number must fit 16 bits. UDP takes numbers only.
void CheckPort(const std::string& text, bool udp) {
    if (AllDigits(text)) {
        // The size is tested first, so strtoul sees at most five digits and cannot overflow. 65535
        // passes and 70000 does not; "http" skips this branch and is accepted for TCP.
        if (text.size() > 5 || std::strtoul(text.c_str(), nullptr, 10) > 65535)
            throw BadArgument("port '" + text + "' is above 65535");
    } else if (udp) {
        throw BadArgument("port '" + text + "' is not a decimal number (UDP takes a decimal port)");
    }
}

// UDP looks up no names: "localhost" would become the broadcast address.
void CheckUdpHost(const std::string& text) {
    std::stringstream parts(text);
    std::string part;
    int count = 0;
    bool ok = true;
    // The tests run from left to right: stoul is reached with one to three digits and so cannot
    // throw. An empty part, as in "1.2..4", fails AllDigits.
    while (std::getline(parts, part, '.'))
        ok = ok && ++count <= 4 && AllDigits(part) && part.size() <= 3 && std::stoul(part) <= 255;
    // getline yields no empty part after a final dot, so "1.2.3.4." counts four and needs the last
    // test. An empty text has count 0 and stops before back(), which must not be called on it.
    if (!ok || count != 4 || text.back() == '.')
        throw BadArgument("host '" + text +
                          "' is not a dotted IPv4 address: UDP takes one such as 127.0.0.1 and looks up no host names");
}

// ---- printing -------------------------------------------------------------------------

const char* MessageTypeName(uint8_t t) {
    static const char* names[] = {"None", "Request", "Response", "D-Event", "C-Event"};
    return t < 5 ? names[t] : "Unknown";
}

// An FI message: its header fields by name, the payload in hex, and the generic error of
// a failed response.
std::string DescribeFi(const uint8_t* m, size_t n) {
    // Messages shorter than the header are shown as hex, since the fields below would lie outside
    // them.
    if (n < ORV_FI_HEADER_SIZE) return "short FI message: " + Hex(m, n);
    std::ostringstream s;
    // The unary plus turns each byte into an int; without it the stream would print a character.
    // The time-out is little-endian: bytes 2C 01 read as 300 s.
    s << "interface=" << +m[0] << " type=" << MessageTypeName(m[1]) << "(" << +m[1] << ") message=" << +m[2]
      << " timeout=" << (m[3] | (m[4] << 8)) << "s handler=" << +m[5] << " result=" << OrvFiResultName(m[6]) << "("
      << +m[6] << ") offset=" << +m[7];
    const uint8_t* body = m + ORV_FI_HEADER_SIZE;
    const size_t bodyLength = n - ORV_FI_HEADER_SIZE;
    s << "\n      payload: " << Hex(body, bodyLength);
    // The payload of a failed message is read as a code byte, a 4-byte text length and the text.
    // With fewer than 5 bytes there is no complete length to read.
    if (m[6] != 0 && bodyLength >= 5) {
        uint32_t textLength = 0;
        std::memcpy(&textLength, body + 1, 4);
        // Without this check a wrong length would read past the message. Adding as size_t keeps a
        // huge length from wrapping in 32 bits.
        if (5 + static_cast<size_t>(textLength) <= bodyLength)
            s << "\n      generic error: code=" << +body[0] << " text=\""
              << std::string(reinterpret_cast<const char*>(body + 5), textLength) << "\"";
    }
    return s.str();
}

// A trace record: its code and kind, and the text it carries.
std::string DescribeTrace(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    std::ostringstream s;
    s << "trace level=" << level << " code=" << code;
    // The same 36-byte header that TraceText expects. A shorter record has no text and is shown as
    // hex.
    if (length >= 36) {
        s << " kind=" << static_cast<uint16_t>(data[16] | (data[17] << 8)) << ": " << TraceText(length, data);
    } else {
        s << ": " << Hex(data, length);
    }
    return s.str();
}

// An FI message: the 8-byte header (result and offset 0), then the payload.
std::vector<uint8_t> FiMessage(uint32_t iface, uint8_t type, uint32_t message, uint32_t timeout,
                               const std::vector<uint8_t>& payload) {
    // The zero fill also sets the bytes that are not written below: handler, result and offset.
    std::vector<uint8_t> m(ORV_FI_HEADER_SIZE + payload.size(), 0);
    // The casts drop higher bits. The commands have limited these values with Number beforehand,
    // to 255 for the ids and 65535 for the time-out.
    m[0] = static_cast<uint8_t>(iface);
    m[1] = type;
    m[2] = static_cast<uint8_t>(message);
    m[3] = static_cast<uint8_t>(timeout & 0xFF);
    // Low byte first: a time-out of 300 becomes 2C 01, which DescribeFi reads back in the same
    // order.
    m[4] = static_cast<uint8_t>(timeout >> 8);
    std::copy(payload.begin(), payload.end(), m.begin() + ORV_FI_HEADER_SIZE);
    return m;
}

// A COM name as the 16-bit code units the radio functions take (UTF-8 in, UTF-16 out).
std::vector<OrvChar16> ComName(const std::string& text) {
    std::vector<OrvChar16> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        // The lead byte tells how many bytes follow it. For C3 A9 that is one: the mask 0x1F
        // leaves 3, and 3 shifted by 6 plus 0x29 gives 0xE9.
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (i + extra >= text.size()) extra = 0;  // a cut sequence: the byte as it is
        if (extra != 0) cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += extra + 1;
        // Code points above 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // splits into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<OrvChar16>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<OrvChar16>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<OrvChar16>(cp));
        }
    }
    // The library gets a bare pointer without a length, so the name must end with 0.
    out.push_back(0);
    return out;
}

// COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]] from index 2.
void RadioArguments(const Words& w, size_t maxExtra, uint32_t* network, uint32_t* lockout, uint32_t* timeout) {
    // Word 1 is "radio" and word 2 the name, which makes two arguments before the optional ones.
    // Outputs whose word is absent keep the value the caller gave them.
    ArgumentCount(w, 2, 2 + maxExtra);
    if (w.size() > 3) *network = Number(w[3], 255, "network number");
    if (w.size() > 4) *lockout = Number(w[4], 255, "lockout key");
    if (w.size() > 5) *timeout = Number(w[5], 0xFFFFFFFFu, "time-out");
}

std::string RadioHint(int32_t code) {
    if (code == ORV_RESULT_INTERNAL) return " (the radio link could not be built)";
    // Number lets 0 to 255 through, so a value such as 100 is first refused by the library.
    if (code == ORV_RESULT_OUT_OF_RANGE) return " (the network number must be 0..63 or 255)";
    if (code == ORV_RESULT_LINK_DOWN) return " (no instrument gave an address over the radio within the wait)";
    return "";
}

// ---- callbacks ------------------------------------------------------------------------

std::atomic<bool> g_show_traces{false};
// Atomic because the callbacks may run while a command is busy or asleep: Listen, for one, just
// sleeps while events are printed.
std::atomic<uint32_t> g_trace_level{0};
// Counts since the program started; nothing resets it, so a caller compares two readings.
std::atomic<uint32_t> g_events{0};
std::atomic<uint32_t> g_traces{0};

// The traces of a connection attempt, kept to explain a failure.
std::mutex g_collected_lock;
std::vector<std::string> g_collected;
std::atomic<bool> g_collecting{false};
// Once this many traces are held, later ones are dropped, so a long attempt keeps its beginning
// and a bounded size.
constexpr size_t kCollectLimit = 400;

extern "C" void ORV_CALL OnEvent(uint16_t source, int32_t length, const uint8_t* data) {
    g_events.fetch_add(1);
    // A negative length counts as 0, as it would turn into a huge size_t otherwise.
    Print("  <- event from " + std::to_string(source) + ": " + DescribeFi(data, length > 0 ? length : 0));
}
extern "C" void ORV_CALL OnDeviceEvent(uint16_t source, int32_t length, const uint8_t* data) {
    g_events.fetch_add(1);
    Print("  <- event from device " + std::to_string(source) +
          " (its own callback): " + DescribeFi(data, length > 0 ? length : 0));
}
extern "C" void ORV_CALL OnState(uint16_t address) {
    // Address 0 stands for a link that went down.
    Print(address != 0 ? "  <- link up, local address " + std::to_string(address) : std::string("  <- link down"));
}
extern "C" uint8_t ORV_CALL OnFilter(uint32_t level, uint16_t) {
    // While an attempt is being collected, records of all levels pass, whatever level the user
    // chose. Otherwise "traces 2" lets levels 0 to 2 through.
    return g_collecting.load() || (g_show_traces.load() && level <= g_trace_level.load()) ? 1 : 0;
}
extern "C" void ORV_CALL OnTrace(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    // Collecting and showing are independent, so one record may go both ways.
    if (g_collecting.load()) {
        std::lock_guard<std::mutex> g(g_collected_lock);
        if (g_collected.size() < kCollectLimit) g_collected.push_back(TraceText(length, data));
    }
    // The level is tested again because OnFilter lets more through during an attempt than the user
    // asked to see.
    if (g_show_traces.load() && level <= g_trace_level.load()) {
        g_traces.fetch_add(1);
        Print("  <- " + DescribeTrace(level, code, length, data));
    }
}
extern "C" void ORV_CALL OnRawIn(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    Print("  <- packet in:  " + Hex(packet, length, 48));
}
extern "C" void ORV_CALL OnRawOut(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    Print("  -> packet out: " + Hex(packet, length, 48));
}

// Leading -d DEVICE and -c options; the rest stays in w from index `at`.
void Options(const Words& w, size_t* at, uint32_t* device, bool* connection) {
    // A minus followed by a digit is no option: "-5" stays in place and Number refuses it later.
    // In "request -d 5 -c 2 1 2 01" the index goes from 1 to 3 to 4, which leaves interface 2,
    // message 1, time-out 2 and payload 01.
    while (*at < w.size() && w[*at].size() == 2 && w[*at][0] == '-' && (w[*at][1] < '0' || w[*at][1] > '9')) {
        if (w[*at] == "-c") {
            *connection = true;
            ++*at;
        } else if (w[*at] == "-d" && *at + 1 < w.size()) {
            *device = Number(w[*at + 1], 65535, "device address");
            *at += 2;
        } else {
            // A "-d" without a word after it ends up here as well.
            throw BadArgument("unknown option '" + w[*at] + "'");
        }
    }
}

}  // namespace

uint32_t Number(const std::string& text, uint32_t max, const std::string& what) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8. An empty or
    // negative text leaves end null and is refused below; strtoull itself would turn "-1" into a
    // huge value.
    const unsigned long long v = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 0);
    // The value is compared in its wide type before the cast, so 4294967296 is refused and does
    // not become 0. On overflow strtoull returns its largest value, which fails here too.
    if (end == nullptr || *end != '\0' || v > max)
        throw BadArgument(what + " '" + text + "' is not a number from 0 to " + std::to_string(max));
    return static_cast<uint32_t>(v);
}

std::vector<uint8_t> HexBytes(const std::string& text, const std::string& what) {
    std::vector<uint8_t> out;
    // The cast is needed because isxdigit is undefined for negative char values.
    const auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // With the whole text checked here, the conversion of each pair below cannot fail. An "x" is
    // no hex digit, so "0x01" is refused, while "cafe" gives CA FE and an empty text gives no
    // bytes.
    if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), digit))
        throw BadArgument(what + " '" + text + "' is not hex bytes (an even number of digits 0-9, a-f)");
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void ArgumentCount(const Words& words, size_t least, size_t most) {
    // The verb is not counted: "listen 300" has one argument.
    const size_t n = words.empty() ? 0 : words.size() - 1;
    if (n >= least && n <= most) return;
    throw BadArgument(n < least ? "too few arguments" : "too many arguments");
}

Words Split(const std::string& line) {
    // Words end at white space and there is no quoting, so a word cannot contain a blank.
    std::istringstream in(line);
    Words words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

uint32_t EventCount() {
    return g_events.load();
}

uint32_t TraceCount() {
    return g_traces.load();
}

int Host::Run(const Words& words, bool* quit) {
    if (words.empty()) return kExitOk;
    const std::string& verb = words[0];
    if (verb == "quit" || verb == "exit") {
        *quit = true;
        return kExitOk;
    }
    for (const Command& command : kCommands) {
        if (verb != command.verb) continue;
        try {
            // The commands check their words before they call the library, so a usage error leaves
            // the current connection untouched.
            return command.run(*this, words);
        } catch (const BadArgument& e) {
            Error("orvctl: " + verb + ": " + e.what());
            Error(std::string("usage: ") + command.usage);
            return kExitUsage;
        }
    }
    Error("orvctl: unknown command: " + verb + " (orvctl --help)");
    return kExitUsage;
}

void Host::Disconnect() {
    // With no connection this does nothing, so the connect commands can call it unconditionally.
    if (m_handle == 0) return;
    const int32_t r = OrvDisconnectLink(m_handle);
    Print("disconnected: " + Code(r));
    // The handle is forgotten whatever the library returned.
    m_handle = 0;
    m_address = 0;
}

int Host::Check(const char* what, int32_t code) {
    if (code == ORV_RESULT_OK) return kExitOk;
    Error(std::string("orvctl: ") + what + " failed: " + Code(code) + NotConnectedHint(code));
    return kExitFailed;
}

std::string Host::NotConnectedHint(int32_t code) const {
    // The hint is given when there really is no connection; the same code with a handle in place
    // has another reason.
    return code == ORV_RESULT_UNKNOWN_HANDLE && m_handle == 0 ? " (no connection: connect first)" : "";
}

int Host::Connect(const Words& w) {
    if (w.size() >= 2 && w[1] == "radio") return ConnectRadio(w);
    // A bare "connect" passes this test and is refused by the argument count in ConnectIp.
    if (w.size() >= 2 && w[1] != "tcp" && w[1] != "udp")
        throw BadArgument("transport '" + w[1] + "' is none of tcp, udp, radio");
    return ConnectIp(w);
}

int32_t Host::Activate(uint32_t h, uint16_t* address, std::vector<std::string>* traces) {
    {
        std::lock_guard<std::mutex> g(g_collected_lock);
        // A callback that saw the flag set may still add a trace after the previous attempt was
        // over, so leftovers are removed here.
        g_collected.clear();
    }
    // Set before the callbacks are installed, so the first traces of the attempt are not filtered
    // out.
    g_collecting.store(true);
    SetClientTraceCallbacks(h, OnFilter, OnTrace);
    const int32_t r = OrvActivateLink(h, m_connect_timeout_ms, address);
    g_collecting.store(false);
    std::lock_guard<std::mutex> g(g_collected_lock);
    // The caller passes an empty list and gets the traces without a copy; the global is left
    // empty.
    traces->swap(g_collected);
    return r;
}

void Host::Connected(uint32_t h, uint16_t a, const std::string& where) {
    // Activate installed the trace callbacks for its own use. They stay if the user wants to see
    // traces and are removed otherwise.
    if (!g_show_traces.load()) SetClientTraceCallbacks(h, nullptr, nullptr);
    Print("connect " + where + ": " + Code(ORV_RESULT_OK) + ", local address " + std::to_string(a));
    // A new handle is taken over here, after activation has succeeded. Info below uses m_handle
    // and so has to come after this.
    m_handle = h;
    m_address = a;
    Info();  // a link without server info is still a connection
}

int Host::ConnectIp(const Words& w) {
    ArgumentCount(w, 3, 4);
    const bool udp = w[1] == "udp";
    if (udp) CheckUdpHost(w[2]);
    CheckPort(w[3], udp);
    // Five words are the verb and four arguments, the last being the link time.
    const uint32_t linkTime = w.size() == 5 ? Number(w[4], 0xFFFFFFFFu, "link time") : ORV_DEFAULT_LINK_TIME_MS;
    // The old link is given up after the words have been checked and before the new one is tried.
    // If the attempt fails, there is no connection at all.
    Disconnect();
    const std::string where = w[1] + " " + w[2] + ":" + w[3];
    uint32_t h = 0;
    int32_t r = udp ? OrvCreateLinkUdp(w[2].c_str(), w[3].c_str(), OnEvent, OnState, &h, linkTime)
                    : OrvCreateLinkTcp(w[2].c_str(), w[3].c_str(), OnEvent, OnState, &h, linkTime);
    if (r != ORV_RESULT_OK) {
        Error("orvctl: connect " + where + " failed: " + Code(r));
        return kExitNoConnection;
    }
    uint16_t a = 0;
    std::vector<std::string> traces;
    r = Activate(h, &a, &traces);
    if (r == ORV_RESULT_OK) {
        Connected(h, a, where);
        return kExitOk;
    }
    Error("orvctl: connect " + where + " failed: " + Code(r));
    // The cause is sought in steps: first the traces, then for TCP a probe of the port or for UDP
    // a fixed text, and last the plain fact that the wait ran out.
    Diagnosis d;
    if (r == ORV_RESULT_INTERNAL)
        d.cause = "the link could not be built: " +
                  (udp ? "the address or port cannot be used" : ProbeTcp(w[2], w[3]));
    else
        d = DiagnoseIp(traces, where);
    if (d.cause.empty())
        d.cause = udp ? "no answer from " + w[2] + ":" + w[3] +
                            " over UDP (nothing listening there, or the instrument stays silent); the "
                            "library traced nothing"
                      : ProbeTcp(w[2], w[3]);
    if (d.cause.empty()) d.cause = "no address came within " + std::to_string(m_connect_timeout_ms) + " ms";
    Error("orvctl: why: " + d.cause);
    for (const std::string& line : d.evidence) Error("  trace: " + line);
    if (r != ORV_RESULT_LINK_DOWN) OrvDisconnectLink(h);  // a failed wait has removed the handle already
    return kExitNoConnection;
}

int Host::ConnectRadio(const Words& w) {
    uint32_t network = 0, lockout = 0, unused = 0;
    // At most two optional words are allowed here, so the time-out is not filled in; the wait
    // comes from m_connect_timeout_ms.
    RadioArguments(w, 2, &network, &lockout, &unused);
    Disconnect();
    const std::vector<OrvChar16> name = ComName(w[2]);
    const std::string where = "radio " + w[2] + " network " + std::to_string(network);
    uint32_t h = 0;
    int32_t r = OrvCreateLinkCirronet(name.data(), static_cast<uint8_t>(network), static_cast<uint8_t>(lockout),
                                      OnEvent, OnState, &h, ORV_DEFAULT_LINK_TIME_MS, 0);
    if (r != ORV_RESULT_OK) {
        Error("orvctl: connect " + where + " failed: " + Code(r) + RadioHint(r));
        return kExitNoConnection;
    }
    uint16_t a = 0;
    std::vector<std::string> traces;
    r = Activate(h, &a, &traces);
    if (r == ORV_RESULT_OK) {
        Connected(h, a, where);
        return kExitOk;
    }
    Error("orvctl: connect " + where + " failed: " + Code(r) + RadioHint(r));
    // There is no probe for a radio port, so without a match in the traces just the result code
    // and its hint are printed.
    const Diagnosis d = DiagnoseRadio(traces, w[2]);
    if (!d.cause.empty()) Error("orvctl: why: " + d.cause);
    for (const std::string& line : d.evidence) Error("  trace: " + line);
    if (r != ORV_RESULT_LINK_DOWN) OrvDisconnectLink(h);
    return kExitNoConnection;
}

int Host::Info() {
    char text[256];
    // Goes in as the size of the buffer and comes back as the length of the text.
    uint32_t n = sizeof text;
    uint16_t value = 0;
    const int32_t r = OrvGetServerProtocolInfo(m_handle, text, &n, &value);
    if (r != 0) {
        Error("orvctl: server protocol info: " + Code(r) + NotConnectedHint(r));
        return kExitFailed;
    }
    Print("server protocol info: \"" + std::string(text) + "\" (length " + std::to_string(n) + "), value " +
          std::to_string(value) + (n == 0 ? " (a UDP link carries none)" : ""));
    return kExitOk;
}

int Host::Request(const Words& w) {
    size_t at = 1;
    // Without -d the message goes to device 1.
    uint32_t device = 1;
    bool connection = false;
    Options(w, &at, &device, &connection);
    // The subtraction cannot wrap: the index starts at 1 behind the verb, and Options does not
    // move it past the end.
    if (w.size() - at < 3 || w.size() - at > 4)
        throw BadArgument(w.size() - at < 3 ? "too few arguments" : "too many arguments");
    const uint32_t iface = Number(w[at], 255, "interface");
    const uint32_t message = Number(w[at + 1], 255, "message id");
    const uint32_t timeout = Number(w[at + 2], 65535, "time-out");
    const std::vector<uint8_t> payload = w.size() - at == 4 ? HexBytes(w[at + 3], "payload") : std::vector<uint8_t>{};
    const std::vector<uint8_t> m = FiMessage(iface, 1, message, timeout, payload);
    std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
    uint32_t n = 0;
    Print("  -> request to device " + std::to_string(device) + ": " + DescribeFi(m.data(), m.size()));
    // A steady clock, so a change of the system time cannot distort the measured duration.
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = OrvSendRequest(m_handle, static_cast<uint16_t>(device), static_cast<uint32_t>(m.size()),
                                     m.data(), &n, response.data(), connection ? 1 : 0);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    Print("request: " + Code(r) + " after " + std::to_string(ms) + " ms");
    // These fields are set for failed requests as well, so that the demo can check the codes of an
    // expected failure. A request refused for bad arguments leaves them as they were.
    last_code = r;
    // The result is byte 6 of the header. 0xFF marks a response too short to contain it.
    last_result = n >= 7 ? response[6] : 0xFF;
    // Skips the 8-byte header: the echo of "hello" has n = 13 and leaves 5 bytes. A response below
    // 8 bytes is kept whole.
    last_payload.assign(response.begin() + (n >= 8 ? 8 : 0), response.begin() + n);
    // A failed request can carry a response too, such as the local error response for a time-out,
    // so this does not depend on the result code.
    if (n != 0) Print("  <- response: " + DescribeFi(response.data(), n));
    if (r == ORV_RESULT_OK) return kExitOk;
    Error("orvctl: request failed: " + Code(r) + NotConnectedHint(r) +
          (n >= 7 ? std::string(", FI result ") + OrvFiResultName(response[6]) + "(" + std::to_string(response[6]) + ")"
                  : std::string()));
    return kExitFailed;
}

int Host::Event(const Words& w) {
    size_t at = 1;
    uint32_t device = 1;
    bool connection = false;
    Options(w, &at, &device, &connection);
    if (w.size() - at < 2 || w.size() - at > 3)
        throw BadArgument(w.size() - at < 2 ? "too few arguments" : "too many arguments");
    const uint32_t iface = Number(w[at], 255, "interface");
    const uint32_t message = Number(w[at + 1], 255, "message id");
    const std::vector<uint8_t> payload = w.size() - at == 3 ? HexBytes(w[at + 2], "payload") : std::vector<uint8_t>{};
    // Type 3 is the "D-Event" of MessageTypeName. An event awaits no answer, so its time-out is 0.
    const std::vector<uint8_t> m = FiMessage(iface, 3, message, 0, payload);
    const int32_t r = OrvSendEvent(m_handle, static_cast<uint16_t>(device), static_cast<uint32_t>(m.size()), m.data(),
                                   connection ? 1 : 0);
    if (r == ORV_RESULT_OK) Print("event to device " + std::to_string(device) + ": " + Code(r));
    return Check("event", r);
}

int Host::Device(const Words& w) {
    ArgumentCount(w, 1, 1);
    const uint32_t device = Number(w[1], 65535, "device address");
    // Setup gives the device a callback of its own, OnDeviceEvent, whose output differs from that
    // of the general OnEvent.
    const int32_t r = w[0] == "setup" ? OrvSetupConnection(m_handle, static_cast<uint16_t>(device), OnDeviceEvent)
                                      : OrvDeleteConnection(m_handle, static_cast<uint16_t>(device));
    if (r == ORV_RESULT_OK) Print(w[0] + " connection to device " + std::to_string(device) + ": " + Code(r));
    return Check(w[0].c_str(), r);
}

int Host::Listen(const Words& w) {
    ArgumentCount(w, 1, 1);
    const uint32_t ms = Number(w[1], 0xFFFFFFFFu, "milliseconds");
    // Both verbs wait the same way; "sleep" does it without this line.
    if (w[0] == "listen") Print("listening for " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kExitOk;
}

int Host::Traces(const Words& w) {
    ArgumentCount(w, 1, 1);
    const bool off = w[1] == "off";
    const uint32_t level = off ? 0 : Number(w[1], 0xFFFFFFFFu, "level");
    // The level is stored before the flag, so a callback does not show records by the old level.
    // Both are stored whatever the library returns: a level set before connecting takes effect
    // later, as Connected then leaves the callbacks installed.
    g_trace_level.store(level);
    g_show_traces.store(!off);
    const int32_t r =
        off ? SetClientTraceCallbacks(m_handle, nullptr, nullptr) : SetClientTraceCallbacks(m_handle, OnFilter, OnTrace);
    if (r == ORV_RESULT_OK)
        Print(off ? "traces off: " + Code(r) : "traces up to level " + std::to_string(level) + ": " + Code(r));
    return Check("traces", r);
}

int Host::Timeout(const Words& w) {
    ArgumentCount(w, 1, 1);
    // Applies to the next connect. Switch has its own time-out argument.
    m_connect_timeout_ms = Number(w[1], 0xFFFFFFFFu, "milliseconds");
    return kExitOk;
}

int Host::Raw(const Words& w) {
    ArgumentCount(w, 1, 1);
    if (w[1] != "on" && w[1] != "off") throw BadArgument("'" + w[1] + "' is neither on nor off");
    const bool on = w[1] == "on";
    // Uses the same callback pair as the capture command but does not close its file; "capture
    // off" or a new capture does that.
    return Check("raw", SetRawCallbacks(m_handle, on ? OnRawIn : nullptr, on ? OnRawOut : nullptr));
}

int Host::Switch(const Words& w) {
    // Used when the command names no time-out.
    uint32_t timeout = 5000;
    int32_t r = 0;
    std::string where;
    const bool radio = w.size() >= 2 && w[1] == "radio";
    if (radio) {
        uint32_t network = 0, lockout = 0;
        // One optional word more than connect allows: the time-out in word 5.
        RadioArguments(w, 3, &network, &lockout, &timeout);
        const std::vector<OrvChar16> name = ComName(w[2]);
        // The handle stays the same and Disconnect is not called, so the connection is moved to
        // the new transport and not replaced by another.
        r = SwitchLinkToCirronet(m_handle, name.data(), static_cast<uint8_t>(network), static_cast<uint8_t>(lockout),
                                 timeout, ORV_DEFAULT_LINK_TIME_MS, 0);
        where = "radio " + w[2] + " network " + std::to_string(network);
    } else {
        // Tested before the argument count, so that a misspelt transport is named in the message.
        if (w.size() >= 2 && w[1] != "tcp" && w[1] != "udp")
            throw BadArgument("transport '" + w[1] + "' is none of tcp, udp, radio");
        ArgumentCount(w, 3, 4);
        const bool udp = w[1] == "udp";
        if (udp) CheckUdpHost(w[2]);
        CheckPort(w[3], udp);
        if (w.size() == 5) timeout = Number(w[4], 0xFFFFFFFFu, "time-out");
        r = udp ? SwitchLinkToUdp(m_handle, w[2].c_str(), w[3].c_str(), timeout, ORV_DEFAULT_LINK_TIME_MS)
                : SwitchLinkToTcp(m_handle, w[2].c_str(), w[3].c_str(), timeout, ORV_DEFAULT_LINK_TIME_MS);
        where = w[1] + " " + w[2] + ":" + w[3];
    }
    last_switch = r;
    // A changed address still means a working link, so both codes count as success. After any
    // other code the handle is kept as well.
    if (r == ORV_RESULT_OK || r == ORV_RESULT_ADDRESS_CHANGED) {
        Print("switch to " + where + ": " + Code(r) +
              (r == ORV_RESULT_ADDRESS_CHANGED ? " (the router gave this client another address)" : ""));
        return kExitOk;
    }
    Error("orvctl: switch to " + where + " failed: " + Code(r) + NotConnectedHint(r) +
          (radio ? RadioHint(r) : std::string()));
    return kExitFailed;
}

}  // namespace orvctl
