// orvctl: a host tool for field instruments, built on the library's public header only
// (the demo also starts the simulator, for which it uses the project's child-process
// helper).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "orvclient/orvclient.h"
#include "process/ChildProcess.h"
#include "platform/Process.h"
#include "platform/Socket.h"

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
    "  event [-d DEVICE] IFACE MSG [HEX]   send a D-Event\n"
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
    "Errors and usage go to standard error. Exit codes: 0 ok, 1 a request or command\n"
    "failed, 2 usage, 3 could not connect; commands stop at the first failure, shell runs\n"
    "them all and ends with the code of the last one that failed.\n"
    "Example: orvctl connect tcp 127.0.0.1 5555 , request 7 3 2 68656c6c6f , listen 1000\n";

std::mutex g_print;

void Emit(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> g(g_print);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void Print(const std::string& text) {
    Emit(stdout, text);
}

// Failures and usage: standard error, so that scripts can keep them apart from results.
void Error(const std::string& text) {
    Emit(stderr, text);
}

// What a run of commands ends with.
enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoConnection = 3 };

std::string Hex(const uint8_t* bytes, size_t n, size_t limit = 64) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n && i < limit; ++i) {
        if (i != 0) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    if (n > limit) s += " ... (" + std::to_string(n) + " bytes)";
    return s.empty() ? "(none)" : s;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// An FI message: the 8-byte header (result and offset 0), then the payload.
std::vector<uint8_t> FiMessage(uint32_t iface, uint8_t type, uint32_t message, uint32_t timeout,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(ORV_FI_HEADER_SIZE + payload.size(), 0);
    m[0] = static_cast<uint8_t>(iface);
    m[1] = type;
    m[2] = static_cast<uint8_t>(message);
    m[3] = static_cast<uint8_t>(timeout & 0xFF);
    m[4] = static_cast<uint8_t>(timeout >> 8);
    std::copy(payload.begin(), payload.end(), m.begin() + ORV_FI_HEADER_SIZE);
    return m;
}

const char* MessageTypeName(uint8_t t) {
    static const char* names[] = {"None", "Request", "Response", "D-Event", "C-Event"};
    return t < 5 ? names[t] : "Unknown";
}

const char* ResultName(uint8_t r) {
    static const char* names[] = {"Ok",
                                  "Failed",
                                  "Busy",
                                  "Aborted",
                                  "TimeOut",
                                  "ProtocolError",
                                  "HardwareError",
                                  "RuntimeError",
                                  "PermanentHardwareError",
                                  "CriticialExepctionError",
                                  "ClientSoftwareError"};
    if (r < 11) return names[r];
    return r == 13 ? "ConnectionLost" : "Unknown";
}

const char* CodeName(int32_t code) {
    switch (code) {
        case ORV_RESULT_OK:
            return "ok";
        case ORV_RESULT_NO_RESPONSE:
            return "no response";
        case ORV_RESULT_NULL_ARGUMENT:
            return "null argument";
        case ORV_RESULT_UNKNOWN_HANDLE:
            return "unknown handle";
        case ORV_RESULT_LINK_DOWN:
            return "link not up";
        case 5:
            return "out of range / local error response";
        case ORV_RESULT_INTERNAL:
            return "internal failure";
        case ORV_RESULT_ADDRESS_CHANGED:
            return "address changed";
        case ORV_RESULT_CREATE_FAILED:
            return "could not create";
        case ORV_RESULT_UNKNOWN_PORT:
            return "port selects no transport";
        default:
            return "unknown code";
    }
}

std::string Code(int32_t code) {
    return std::to_string(code) + " (" + CodeName(code) + ")";
}

// An FI message: its header fields by name, the payload in hex, and the generic error of
// a failed response.
std::string DescribeFi(const uint8_t* m, size_t n) {
    if (n < ORV_FI_HEADER_SIZE) return "short FI message: " + Hex(m, n);
    std::ostringstream s;
    s << "interface=" << +m[0] << " type=" << MessageTypeName(m[1]) << "(" << +m[1] << ") message=" << +m[2]
      << " timeout=" << (m[3] | (m[4] << 8)) << "s handler=" << +m[5] << " result=" << ResultName(m[6]) << "(" << +m[6]
      << ") offset=" << +m[7];
    const uint8_t* body = m + ORV_FI_HEADER_SIZE;
    const size_t bodyLength = n - ORV_FI_HEADER_SIZE;
    s << "\n      payload: " << Hex(body, bodyLength);
    if (m[6] != 0 && bodyLength >= 5) {
        uint32_t textLength = 0;
        std::memcpy(&textLength, body + 1, 4);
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
    if (length >= 36) {
        const uint16_t kind = static_cast<uint16_t>(data[16] | (data[17] << 8));
        uint32_t textLength = 0;
        std::memcpy(&textLength, data + 32, 4);
        s << " kind=" << kind;
        if (36 + static_cast<size_t>(textLength) <= length) {
            std::string text(reinterpret_cast<const char*>(data + 36), textLength);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            s << ": " << text;
        }
    } else {
        s << ": " << Hex(data, length);
    }
    return s.str();
}

// The text of a trace record, without its line end; empty when the record carries none.
std::string TraceText(uint32_t length, const uint8_t* data) {
    if (length < 36) return {};
    uint32_t textLength = 0;
    std::memcpy(&textLength, data + 32, 4);
    if (36 + static_cast<size_t>(textLength) > length) return {};
    std::string text(reinterpret_cast<const char*>(data + 36), textLength);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::atomic<bool> g_show_traces{false};
std::atomic<uint32_t> g_trace_level{0};
std::atomic<bool> g_quiet_events{false};
std::atomic<uint32_t> g_events{0};
std::atomic<uint32_t> g_traces{0};

// The traces of a connection attempt, kept to explain a failure.
std::mutex g_collected_lock;
std::vector<std::string> g_collected;
std::atomic<bool> g_collecting{false};
constexpr size_t kCollectLimit = 400;

extern "C" void ORV_CALL OnEvent(uint16_t source, int32_t length, const uint8_t* data) {
    g_events.fetch_add(1);
    if (!g_quiet_events.load())
        Print("  <- event from " + std::to_string(source) + ": " + DescribeFi(data, length > 0 ? length : 0));
}
extern "C" void ORV_CALL OnDeviceEvent(uint16_t source, int32_t length, const uint8_t* data) {
    g_events.fetch_add(1);
    if (!g_quiet_events.load())
        Print("  <- event from device " + std::to_string(source) +
              " (its own callback): " + DescribeFi(data, length > 0 ? length : 0));
}
extern "C" void ORV_CALL OnState(uint16_t address) {
    Print(address != 0 ? "  <- link up, local address " + std::to_string(address) : std::string("  <- link down"));
}
extern "C" uint8_t ORV_CALL OnFilter(uint32_t level, uint16_t) {
    return g_collecting.load() || (g_show_traces.load() && level <= g_trace_level.load()) ? 1 : 0;
}
extern "C" void ORV_CALL OnTrace(uint32_t level, uint16_t code, uint32_t length, const uint8_t* data) {
    if (g_collecting.load()) {
        std::lock_guard<std::mutex> g(g_collected_lock);
        if (g_collected.size() < kCollectLimit) g_collected.push_back(TraceText(length, data));
    }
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

// Why a connection attempt got no address, read from the traces it produced. Each cause
// names the trace lines that show it.
struct Diagnosis {
    std::string cause;
    std::vector<std::string> evidence;
};

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

Diagnosis Diagnose(const std::vector<std::string>& traces, const std::string& where) {
    auto matching = [&](std::initializer_list<const char*> parts) {
        std::vector<std::string> found;
        for (const std::string& t : traces)
            for (const char* p : parts)
                if (Contains(t, p)) {
                    if (found.size() < 3) found.push_back(t);
                    break;
                }
        return found;
    };
    std::vector<std::string> lines = matching({"wrong instrument", "invalid session id", "does not match"});
    if (!lines.empty())
        return {"the instrument at " + where +
                    " is not the one this connection knew (another station name or a rebooted session id)",
                lines};
    lines = matching({"Resending AddToRouterTable"});
    if (!lines.empty())
        return {"the link to " + where +
                    " came up, but the instrument's router never answered AddToRouterTable (no address was assigned)",
                lines};
    lines = matching({"LinkConnected", "Agree", "Negotiate"});
    if (!lines.empty())
        return {"the link to " + where + " came up, but the router gave no address within the wait", lines};
    if (!traces.empty())
        return {"the link to " + where + " never came up; the library's traces of the attempt follow",
                std::vector<std::string>(traces.begin(), traces.begin() + std::min<size_t>(traces.size(), 3))};
    return {{}, {}};
}

// The library traces neither a refused connection nor a handshake that never ends, so a
// silent failure over TCP is told apart by trying the port once more with a plain socket.
std::string ProbeTcp(const std::string& host, const std::string& port) {
    if (platform::socketStartup() != 0) return {};
    std::string outcome;
    std::vector<platform::SocketAddress> addresses;
    if (platform::resolveAddress(host.c_str(), port.c_str(), platform::AddressFamily::Unspecified,
                                 platform::SocketType::Stream, &addresses) != 0 ||
        addresses.empty() || addresses[0].length == 0) {
        outcome = "the address " + host + ":" + port + " cannot be resolved";
    } else {
        const platform::SocketAddress& to = addresses[0];
        const platform::SocketHandle s = platform::createSocket(to.family(), platform::SocketType::Stream);
        if (s != platform::kInvalidSocket) {
            int32_t error = 0;
            platform::setNonBlocking(s, true);
            if (platform::connectSocket(s, to) != 0) {
                error = platform::lastSocketError();
                if (error == platform::kWsaEWouldBlock || error == platform::kWsaEInProgress) {
                    error = platform::waitWritable(s, 2000) > 0 ? 0 : platform::kWsaETimedOut;
                    if (error == 0 && platform::pendingSocketError(s, &error) != 0) error = platform::lastSocketError();
                }
            }
            if (error == 0)
                outcome = "the instrument at " + to.toString() +
                          " accepts TCP connections but never completed the link handshake (no greeting, no "
                          "identity): a hung instrument, or not an instrument at all";
            else
                outcome = "nothing accepts connections at " + to.toString() + ": " + platform::socketErrorText(error) +
                          " (" + std::to_string(error) + ")";
            platform::closeSocket(s);
        }
    }
    platform::socketCleanup();
    return outcome;
}

// A COM name as the 16-bit code units the radio functions take (UTF-8 in, UTF-16 out).
std::vector<OrvChar16> ComName(const std::string& text) {
    std::vector<OrvChar16> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (i + extra >= text.size()) extra = 0;  // a cut sequence: the byte as it is
        if (extra != 0) cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<OrvChar16>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<OrvChar16>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<OrvChar16>(cp));
        }
    }
    out.push_back(0);
    return out;
}

class Host {
public:
    ~Host() { Disconnect(); }

    // One command line; its exit code (kExitOk when it worked).
    int Run(const std::vector<std::string>& words, bool* quit) {
        if (words.empty()) return kExitOk;
        const std::string& verb = words[0];
        if (verb == "connect") return Connect(words);
        if (verb == "info") return Info();
        if (verb == "request") return Request(words);
        if (verb == "event") return Event(words);
        if (verb == "setup" || verb == "delete") return Device(words);
        if (verb == "listen" || verb == "sleep") {
            uint32_t ms = 0;
            if (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFFu, &ms)) return Usage(verb + " MS");
            if (verb == "listen") Print("listening for " + std::to_string(ms) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return kExitOk;
        }
        if (verb == "traces") return Traces(words);
        if (verb == "timeout") {
            if (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFFu, &m_connect_timeout_ms))
                return Usage("timeout MS");
            return kExitOk;
        }
        if (verb == "raw") {
            if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return Usage("raw on|off");
            const bool on = words[1] == "on";
            return Check("raw", SetRawCallbacks(m_handle, on ? OnRawIn : nullptr, on ? OnRawOut : nullptr));
        }
        if (verb == "switch") return Switch(words);
        if (verb == "capture") return orvctl::CaptureCommand(words, m_handle);
        if (verb == "disconnect") {
            Disconnect();
            return kExitOk;
        }
        if (verb == "quit" || verb == "exit") {
            *quit = true;
            return kExitOk;
        }
        Error("orvctl: unknown command: " + verb + " (orvctl --help)");
        return kExitUsage;
    }

    uint32_t Handle() const { return m_handle; }
    uint16_t Address() const { return m_address; }

    void Disconnect() {
        if (m_handle == 0) return;
        const int32_t r = OrvDisconnectLink(m_handle);
        Print("disconnected: " + Code(r));
        m_handle = 0;
        m_address = 0;
    }

    // The response of the last request (for the demo's checks).
    int32_t last_code = 0;
    uint8_t last_result = 0;
    std::vector<uint8_t> last_payload;
    int32_t last_switch = 0;

private:
    static int Usage(const std::string& text) {
        Error("usage: " + text);
        return kExitUsage;
    }
    int Check(const char* what, int32_t code) {
        if (code == ORV_RESULT_OK) return kExitOk;
        Error(std::string("orvctl: ") + what + " failed: " + Code(code) + NotConnectedHint(code));
        return kExitFailed;
    }
    std::string NotConnectedHint(int32_t code) const {
        return code == ORV_RESULT_UNKNOWN_HANDLE && m_handle == 0 ? " (no connection: connect first)" : "";
    }

    int Connect(const std::vector<std::string>& w) {
        if (w.size() >= 2 && w[1] == "radio") return ConnectRadio(w);
        uint32_t linkTime = ORV_DEFAULT_LINK_TIME_MS;
        if (w.size() < 4 || w.size() > 5 || (w[1] != "tcp" && w[1] != "udp") ||
            (w.size() == 5 && !ParseNumber(w[4], 0xFFFFFFFFu, &linkTime)))
            return Usage("connect tcp|udp HOST PORT [LINK_MS] | connect radio COMNAME [NETWORK [LOCKOUT]]");
        Disconnect();
        const bool udp = w[1] == "udp";
        const std::string where = w[1] + " " + w[2] + ":" + w[3];
        uint32_t h = 0;
        int32_t r = udp ? OrvCreateLinkUdp(w[2].c_str(), w[3].c_str(), OnEvent, OnState, &h, linkTime)
                        : OrvCreateLinkTcp(w[2].c_str(), w[3].c_str(), OnEvent, OnState, &h, linkTime);
        if (r != ORV_RESULT_OK) {
            Error("orvctl: connect " + where + " failed: " + Code(r) +
                  (r == ORV_RESULT_INTERNAL ? " (the address cannot be used: for UDP give a dotted IPv4 address and a "
                                              "decimal port)"
                                            : ""));
            return kExitNoConnection;
        }
        // Traces of the attempt are kept to say why it failed, should it fail.
        {
            std::lock_guard<std::mutex> g(g_collected_lock);
            g_collected.clear();
        }
        g_collecting.store(true);
        SetClientTraceCallbacks(h, OnFilter, OnTrace);
        uint16_t a = 0;
        r = OrvActivateLink(h, m_connect_timeout_ms, &a);
        g_collecting.store(false);
        if (r != ORV_RESULT_OK) {
            std::vector<std::string> traces;
            {
                std::lock_guard<std::mutex> g(g_collected_lock);
                traces.swap(g_collected);
            }
            Error("orvctl: connect " + where + " failed: " + Code(r));
            Diagnosis d = Diagnose(traces, where);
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
        if (!g_show_traces.load()) SetClientTraceCallbacks(h, nullptr, nullptr);
        Print("connect " + where + ": " + Code(r) + ", local address " + std::to_string(a));
        m_handle = h;
        m_address = a;
        Info();  // a link without server info is still a connection
        return kExitOk;
    }

    // COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]] from index 2; false when malformed.
    static bool RadioArguments(const std::vector<std::string>& w, size_t maxExtra, uint32_t* network, uint32_t* lockout,
                               uint32_t* timeout) {
        if (w.size() < 3 || w.size() > 3 + maxExtra) return false;
        if (w.size() > 3 && !ParseNumber(w[3], 255, network)) return false;
        if (w.size() > 4 && !ParseNumber(w[4], 255, lockout)) return false;
        if (w.size() > 5 && !ParseNumber(w[5], 0xFFFFFFFFu, timeout)) return false;
        return true;
    }

    static std::string RadioHint(int32_t code) {
        if (code == ORV_RESULT_INTERNAL)
            return " (the radio link could not be built: this build of the library may not have radio links yet, "
                   "or the port cannot be opened)";
        if (code == ORV_RESULT_OUT_OF_RANGE) return " (the network number must be 0..63 or 255)";
        if (code == ORV_RESULT_LINK_DOWN) return " (the radio module answered, but no instrument gave an address)";
        return "";
    }

    int ConnectRadio(const std::vector<std::string>& w) {
        uint32_t network = 0, lockout = 0, timeout = m_connect_timeout_ms;
        if (!RadioArguments(w, 2, &network, &lockout, &timeout))
            return Usage("connect radio COMNAME [NETWORK [LOCKOUT]]");
        Disconnect();
        const std::vector<OrvChar16> name = ComName(w[2]);
        uint32_t h = 0;
        uint16_t a = 0;
        const int32_t r =
            OrvConnectLinkCirronet(name.data(), static_cast<uint8_t>(network), static_cast<uint8_t>(lockout), timeout,
                                   OnEvent, OnState, &h, &a, ORV_DEFAULT_LINK_TIME_MS, 0);
        const std::string where = "radio " + w[2] + " network " + std::to_string(network);
        if (r != ORV_RESULT_OK || a == 0) {
            Error("orvctl: connect " + where + " failed: " + Code(r) + RadioHint(r));
            if (h != 0 && r == ORV_RESULT_OK) OrvDisconnectLink(h);
            return kExitNoConnection;
        }
        Print("connect " + where + ": " + Code(r) + ", local address " + std::to_string(a));
        m_handle = h;
        m_address = a;
        Info();
        return kExitOk;
    }

    int Info() {
        char text[256];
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

    // Leading -d DEVICE and -c options; the rest stays in w from index `at`.
    static bool Options(const std::vector<std::string>& w, size_t* at, uint32_t* device, bool* connection) {
        while (*at < w.size() && w[*at].size() == 2 && w[*at][0] == '-') {
            if (w[*at] == "-c") {
                *connection = true;
                ++*at;
            } else if (w[*at] == "-d" && *at + 1 < w.size() && ParseNumber(w[*at + 1], 65535, device)) {
                *at += 2;
            } else {
                return false;
            }
        }
        return true;
    }

    int Request(const std::vector<std::string>& w) {
        size_t at = 1;
        uint32_t device = 1, iface = 0, message = 0, timeout = 0;
        bool connection = false;
        std::vector<uint8_t> payload;
        if (!Options(w, &at, &device, &connection) || w.size() - at < 3 || w.size() - at > 4 ||
            !ParseNumber(w[at], 255, &iface) || !ParseNumber(w[at + 1], 255, &message) ||
            !ParseNumber(w[at + 2], 65535, &timeout) || (w.size() - at == 4 && !ParseHex(w[at + 3], &payload)))
            return Usage("request [-d DEVICE] [-c] IFACE MSG TIMEOUT_S [HEX]");
        const std::vector<uint8_t> m = FiMessage(iface, 1, message, timeout, payload);
        std::vector<uint8_t> response(ORV_RESPONSE_BUFFER_SIZE);
        uint32_t n = 0;
        Print("  -> request to device " + std::to_string(device) + ": " + DescribeFi(m.data(), m.size()));
        const auto start = std::chrono::steady_clock::now();
        const int32_t r = OrvSendRequest(m_handle, static_cast<uint16_t>(device), static_cast<uint32_t>(m.size()),
                                         m.data(), &n, response.data(), connection ? 1 : 0);
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        Print("request: " + Code(r) + " after " + std::to_string(ms) + " ms");
        last_code = r;
        last_result = n >= 7 ? response[6] : 0xFF;
        last_payload.assign(response.begin() + (n >= 8 ? 8 : 0), response.begin() + n);
        if (n != 0) Print("  <- response: " + DescribeFi(response.data(), n));
        if (r == ORV_RESULT_OK) return kExitOk;
        Error("orvctl: request failed: " + Code(r) + NotConnectedHint(r) +
              (n >= 7 ? std::string(", FI result ") + ResultName(response[6]) + "(" + std::to_string(response[6]) + ")"
                      : std::string()));
        return kExitFailed;
    }

    int Event(const std::vector<std::string>& w) {
        size_t at = 1;
        uint32_t device = 1, iface = 0, message = 0;
        bool connection = false;
        std::vector<uint8_t> payload;
        if (!Options(w, &at, &device, &connection) || w.size() - at < 2 || w.size() - at > 3 ||
            !ParseNumber(w[at], 255, &iface) || !ParseNumber(w[at + 1], 255, &message) ||
            (w.size() - at == 3 && !ParseHex(w[at + 2], &payload)))
            return Usage("event [-d DEVICE] IFACE MSG [HEX]");
        const std::vector<uint8_t> m = FiMessage(iface, 3, message, 0, payload);
        const int32_t r = OrvSendEvent(m_handle, static_cast<uint16_t>(device), static_cast<uint32_t>(m.size()),
                                       m.data(), connection ? 1 : 0);
        if (r == ORV_RESULT_OK) Print("event to device " + std::to_string(device) + ": " + Code(r));
        return Check("event", r);
    }

    int Device(const std::vector<std::string>& w) {
        uint32_t device = 0;
        if (w.size() != 2 || !ParseNumber(w[1], 65535, &device)) return Usage(w[0] + " DEVICE");
        const int32_t r = w[0] == "setup" ? OrvSetupConnection(m_handle, static_cast<uint16_t>(device), OnDeviceEvent)
                                          : OrvDeleteConnection(m_handle, static_cast<uint16_t>(device));
        if (r == ORV_RESULT_OK) Print(w[0] + " connection to device " + std::to_string(device) + ": " + Code(r));
        return Check(w[0].c_str(), r);
    }

    int Traces(const std::vector<std::string>& w) {
        uint32_t level = 0;
        if (w.size() != 2 || (w[1] != "off" && !ParseNumber(w[1], 0xFFFFFFFFu, &level)))
            return Usage("traces LEVEL|off");
        g_trace_level.store(level);
        g_show_traces.store(w[1] != "off");
        const int32_t r = w[1] == "off" ? SetClientTraceCallbacks(m_handle, nullptr, nullptr)
                                        : SetClientTraceCallbacks(m_handle, OnFilter, OnTrace);
        if (r == ORV_RESULT_OK)
            Print(w[1] == "off" ? "traces off: " + Code(r)
                                : "traces up to level " + std::to_string(level) + ": " + Code(r));
        return Check("traces", r);
    }

    int Switch(const std::vector<std::string>& w) {
        uint32_t timeout = 5000;
        int32_t r = 0;
        std::string where;
        if (w.size() >= 2 && w[1] == "radio") {
            uint32_t network = 0, lockout = 0;
            if (!RadioArguments(w, 3, &network, &lockout, &timeout))
                return Usage("switch radio COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]]");
            const std::vector<OrvChar16> name = ComName(w[2]);
            r = SwitchLinkToCirronet(m_handle, name.data(), static_cast<uint8_t>(network),
                                     static_cast<uint8_t>(lockout), timeout, ORV_DEFAULT_LINK_TIME_MS, 0);
            where = "radio " + w[2] + " network " + std::to_string(network);
        } else {
            if (w.size() < 4 || w.size() > 5 || (w[1] != "tcp" && w[1] != "udp") ||
                (w.size() == 5 && !ParseNumber(w[4], 0xFFFFFFFFu, &timeout)))
                return Usage(
                    "switch tcp|udp HOST PORT [TIMEOUT_MS] | switch radio COMNAME [NETWORK [LOCKOUT [TIMEOUT_MS]]]");
            r = w[1] == "udp"
                    ? SwitchLinkToUdp(m_handle, w[2].c_str(), w[3].c_str(), timeout, ORV_DEFAULT_LINK_TIME_MS)
                    : SwitchLinkToTcp(m_handle, w[2].c_str(), w[3].c_str(), timeout, ORV_DEFAULT_LINK_TIME_MS);
            where = w[1] + " " + w[2] + ":" + w[3];
        }
        last_switch = r;
        if (r == ORV_RESULT_OK || r == ORV_RESULT_ADDRESS_CHANGED) {
            Print("switch to " + where + ": " + Code(r) +
                  (r == ORV_RESULT_ADDRESS_CHANGED ? " (the router gave this client another address)" : ""));
            return kExitOk;
        }
        Error("orvctl: switch to " + where + " failed: " + Code(r) + NotConnectedHint(r) +
              (w[1] == "radio" ? RadioHint(r) : std::string()));
        return kExitFailed;
    }

    uint32_t m_handle = 0;
    uint16_t m_address = 0;
    uint32_t m_connect_timeout_ms = 5000;
};

std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// ---- demo ------------------------------------------------------------------------------

// A simulator beside orvctl (installed) or in its build folder next to orvctl's.
std::string FindTool(const std::string& given, const std::string& tool) {
    if (!given.empty()) return given;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::path(platform::hostExecutablePath());
    const std::string name = tool + (self.extension() == ".exe" ? ".exe" : "");
    for (const fs::path& candidate : {self.parent_path() / name, self.parent_path().parent_path() / tool / name}) {
        if (fs::exists(candidate, ec)) return candidate.string();
    }
    return {};
}

class Demo {
public:
    Demo(std::string simPath, std::string radioSimPath)
        : m_sim_path(std::move(simPath)), m_radio_sim_path(std::move(radioSimPath)) {}

    int Run() {
        if (m_sim_path.empty()) {
            Print("orvctl demo: orv-sim not found next to orvctl; give it with --sim PATH");
            return 2;
        }
        Title("Start the instrument simulator on loopback (" + m_sim_path + ")");
        std::string error;
        m_sim = process::ChildProcess::start(m_sim_path,
                                             {"--host", "127.0.0.1", "--port", "0", "--udp-port", "0", "--info-text",
                                              "orv-sim demo instrument", "--info-value", "3", "--event-from", "5"},
                                             &error);
        if (!m_sim) return Fail("cannot start the simulator: " + error);
        std::string line;
        if (!m_sim->readLine(&line, 5000) || line.rfind("listening ", 0) != 0)
            return Fail("the simulator did not start");
        m_tcp = line.substr(line.rfind(':') + 1);
        if (!m_sim->readLine(&line, 5000) || line.rfind("udp listening ", 0) != 0) return Fail("no UDP side");
        m_udp = line.substr(line.rfind(':') + 1);
        Outcome(true, "simulator listening on TCP port " + m_tcp + " and UDP port " + m_udp);

        Title("Connect over TCP; the router assigns this client its address");
        const bool connected = Do("connect tcp 127.0.0.1 " + m_tcp);
        Outcome(connected, "local address " + std::to_string(m_host.Address()));

        Title("A request: interface 7, message 3, time-out 2 s, payload \"hello\" (the simulator echoes it)");
        Do("request 7 3 2 68656c6c6f");
        Outcome(m_host.last_code == 0 && m_host.last_payload == std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'},
                "response with result Ok and the echoed payload");

        Title("A request naming interface 0: answered locally with a generic error");
        Do("request 0 1 2");
        Outcome(m_host.last_code == 5 && m_host.last_result == 5, "result ProtocolError, generic error code 5");

        Title("An instrument that does not answer: the request ends with its 1 s time-out");
        Sim("answer off");
        Do("request 7 4 1");
        Sim("answer on");
        Outcome(m_host.last_code == 1 && m_host.last_result == 4, "result TimeOut, as a local error response");

        Title("Events: a logical connection to device 5 with its own callback, then events from it");
        Do("setup 5");
        Do("request -d 5 -c 2 1 2 01");  // the instrument now numbers its packets to us
        const uint32_t before = g_events.load();
        Sim("event 2 11 cafe");
        Sim("rate 20");
        Do("listen 300");
        Sim("rate 0");
        Outcome(g_events.load() > before, std::to_string(g_events.load() - before) + " events delivered");

        Title("Traces: records of level 2 and below from the library, decoded");
        const uint32_t tracesBefore = g_traces.load();
        Do("traces 2");
        Sim("answer off");
        Do("request 7 5 1");
        Sim("answer on");
        Do("traces off");
        Outcome(g_traces.load() > tracesBefore, std::to_string(g_traces.load() - tracesBefore) + " trace records");

        Title("Switch the live connection to UDP; the logical connection to device 5 stays");
        Do("switch udp 127.0.0.1 " + m_udp);
        const int32_t toUdp = m_host.last_switch;
        Do("info");
        Do("request -d 5 -c 2 2 2 02");
        Outcome((toUdp == 0 || toUdp == 7) && m_host.last_code == 0,
                "switch result " + Code(toUdp) + ", request over UDP ok");

        Title("The instrument ends the UDP link; the library builds a new one by itself");
        Sim("udp drop");
        Do("listen 1500");
        Do("request 7 6 2 0a0b");
        Outcome(m_host.last_code == 0, "request after the reconnection ok");

        Title("Switch back to TCP and drop that link too: 0, then the new address");
        Do("switch tcp 127.0.0.1 " + m_tcp);
        Sim("drop");
        Do("listen 500");
        Do("request 7 7 2 0c");
        Outcome(m_host.last_code == 0, "request after the TCP reconnection ok");

        RadioStep();

        Title("Disconnect");
        Do("disconnect");
        Outcome(true, "handle released");
        m_sim->writeInput("quit\n");
        m_sim->waitExit(3000, nullptr);
        m_sim.reset();

        Print("");
        Print("demo finished: " + std::to_string(m_passed) + " steps ok, " + std::to_string(m_failed) + " failed");
        return m_failed == 0 ? 0 : 1;
    }

private:
    // The third transport: a simulated radio module behind an RFC 2217 port server, with an
    // instrument behind its far radio.
    void RadioStep() {
        Title(
            "Switch the live connection to the radio: a module on rfc2217:// with an instrument behind its far radio");
        if (m_radio_sim_path.empty()) {
            Outcome(false, "radio-sim not found next to orvctl; give it with --radio-sim PATH");
            return;
        }
        std::string error;
        std::unique_ptr<process::ChildProcess> radio =
            process::ChildProcess::start(m_radio_sim_path, {"--port", "0"}, &error);
        std::string line;
        if (!radio || !radio->readLine(&line, 5000) || line.rfind("radio-sim listening on ", 0) != 0) {
            Outcome(false, "radio-sim did not start " + error);
            return;
        }
        const std::string port = line.substr(std::string("radio-sim listening on ").size());
        Do("switch radio " + port);
        const int32_t toRadio = m_host.last_switch;
        Do("info");
        Do("request -d 5 -c 2 3 2 03");
        Outcome((toRadio == 0 || toRadio == 7) && m_host.last_code == 0,
                "switch result " + Code(toRadio) + ", request over the radio ok");
        Title("Back to TCP: the radio is released and its port closed");
        Do("switch tcp 127.0.0.1 " + m_tcp);
        Do("request 7 8 2 0d");
        Outcome(m_host.last_code == 0, "request over TCP again ok");
        radio->writeInput("quit\n");
        radio->waitExit(3000, nullptr);
    }

    void Title(const std::string& text) {
        Print("");
        Print("== step " + std::to_string(++m_step) + ": " + text);
    }
    void Outcome(bool ok, const std::string& text) {
        (ok ? m_passed : m_failed)++;
        Print(std::string(ok ? "== ok: " : "== FAILED: ") + text);
    }
    int Fail(const std::string& text) {
        Outcome(false, text);
        return 1;
    }
    bool Do(const std::string& command) {
        Print("orvctl> " + command);
        bool quit = false;
        return m_host.Run(Split(command), &quit) == kExitOk;
    }
    void Sim(const std::string& command) {
        Print("orv-sim> " + command);
        if (!m_sim->writeInput(command + "\n")) return;
        std::string answer;
        while (m_sim->readLine(&answer, 3000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) break;
    }

    std::string m_sim_path;
    std::string m_radio_sim_path;
    std::unique_ptr<process::ChildProcess> m_sim;
    std::string m_tcp, m_udp;
    Host m_host;
    int m_step = 0, m_passed = 0, m_failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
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
        return Demo(FindTool(sim, "orv-sim"), FindTool(radioSim, "radio-sim")).Run();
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
