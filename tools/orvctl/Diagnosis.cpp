/*
 * Explains a failed connection attempt by searching the library's trace texts for known phrases.
 * The two Diagnose functions test the phrases in a fixed order and stop at the first hit, sharing
 * DiagnoseRegistration for the steps after the link is up. An empty cause means that no
 * explanation was found, and the caller may then fall back on ProbeTcp, which tries the port with
 * a socket of its own. TraceText supplies the texts by cutting them out of raw trace records.
 */
#include "Diagnosis.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/Socket.h"

namespace orvctl {

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Up to three traces that contain one of `parts`.
std::vector<std::string> Matching(const std::vector<std::string>& traces, std::initializer_list<const char*> parts) {
    std::vector<std::string> found;
    // The result keeps the order of the traces, not of the phrases. The break lists a trace once
    // even when it contains two of them. The comparison is case-sensitive.
    for (const std::string& t : traces)
        for (const char* p : parts)
            if (Contains(t, p)) {
                if (found.size() < 3) found.push_back(t);
                break;
            }
    return found;
}

std::vector<std::string> FirstThree(const std::vector<std::string>& traces) {
    // The minimum keeps the end iterator inside a list of fewer than three traces.
    return {traces.begin(), traces.begin() + static_cast<long>(std::min<size_t>(traces.size(), 3))};
}

// The steps an instrument goes through once the link carries bytes; shared by all transports.
Diagnosis DiagnoseRegistration(const std::vector<std::string>& traces, const std::string& where) {
    // The order matters: link set-up phrases may also turn up when the instrument was the wrong
    // one or its router stayed silent, so they are tested last, as the least specific cause.
    std::vector<std::string> lines = Matching(traces, {"wrong instrument", "invalid session id", "does not match"});
    if (!lines.empty())
        return {"the instrument at " + where +
                    " is not the one this connection knew (another station name or a rebooted session id)",
                lines};
    lines = Matching(traces, {"Resending AddToRouterTable"});
    if (!lines.empty())
        return {"the link to " + where +
                    " came up, but the instrument's router never answered AddToRouterTable (no address was assigned)",
                lines};
    lines = Matching(traces, {"LinkConnected", "Agree", "Negotiate"});
    if (!lines.empty())
        return {"the link to " + where + " came up, but the router gave no address within the wait", lines};
    return {};
}

}  // namespace

Diagnosis DiagnoseIp(const std::vector<std::string>& traces, const std::string& where) {
    Diagnosis d = DiagnoseRegistration(traces, where);
    // This is reached with traces that match no known phrase, which are then shown as they are.
    // Without traces the cause stays empty.
    if (d.cause.empty() && !traces.empty())
        d = {"the link to " + where + " never came up; the library's traces of the attempt follow", FirstThree(traces)};
    return d;
}

Diagnosis DiagnoseRadio(const std::vector<std::string>& traces, const std::string& port) {
    std::vector<std::string> lines = Matching(traces, {"Could not create cirronet factory"});
    if (!lines.empty())
        return {"the radio port " + port +
                    " could not be opened or its module could not be set up (a missing device, a port in use, "
                    "or a closed rfc2217:// server); the library kept trying until the wait ended",
                lines};
    lines = Matching(traces, {"Could not initiate shared connection index"});
    if (!lines.empty())
        return {"seven connections on this computer use the radio port " + port + " already", lines};
    // From here on the furthest stage is tested first: registration, then handshake, then carrier.
    // An attempt that got far may have traced the earlier stages too. "connect negotiation" does
    // not match the shared "Negotiate", so it still reaches its own test below.
    Diagnosis d = DiagnoseRegistration(traces, "radio " + port);
    if (!d.cause.empty()) return d;
    lines = Matching(traces, {"connect negotiation"});
    if (!lines.empty())
        return {"the radio module on " + port +
                    " has a carrier, but no instrument completed the link handshake within the wait",
                lines};
    lines = Matching(traces, {"waiting for carrier detect", "Wait for carrier"});
    if (!lines.empty())
        return {"the radio module on " + port +
                    " was set up, but reported no carrier (no far radio on this network number and lockout key)",
                lines};
    if (!traces.empty())
        return {"no instrument gave an address over the radio port " + port + "; the library's traces follow",
                FirstThree(traces)};
    return {};
}

std::string ProbeTcp(const std::string& host, const std::string& port) {
    // Sockets are started here and cleaned up at the end; when the start fails there is nothing to
    // clean up.
    if (platform::socketStartup() != 0) return {};
    std::string outcome;
    std::vector<platform::SocketAddress> addresses;
    if (platform::resolveAddress(host.c_str(), port.c_str(), platform::AddressFamily::Unspecified,
                                 platform::SocketType::Stream, &addresses) != 0 ||
        addresses.empty() || addresses[0].length == 0) {
        outcome = "the address " + host + ":" + port + " cannot be resolved";
    } else {
        // Just the first resolved address is tried.
        const platform::SocketAddress& to = addresses[0];
        const platform::SocketHandle s = platform::createSocket(to.family(), platform::SocketType::Stream);
        if (s != platform::kInvalidSocket) {
            int32_t error = 0;
            // Non-blocking, so that a host that never replies costs a bounded wait and not the
            // system's own connect time-out.
            platform::setNonBlocking(s, true);
            if (platform::connectSocket(s, to) != 0) {
                error = platform::lastSocketError();
                if (error == platform::kWsaEWouldBlock || error == platform::kWsaEInProgress) {
                    error = platform::waitWritable(s, 2000) > 0 ? 0 : platform::kWsaETimedOut;
                    // A socket also becomes writable when its connect has failed. The pending
                    // error tells the two apart: a refused port ends the wait early, and its error
                    // is picked up here.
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

std::string TraceText(uint32_t length, const uint8_t* data) {
    // The text follows 36 bytes of header, whose last 4 hold the text length.
    if (length < 36) return {};
    uint32_t textLength = 0;
    std::memcpy(&textLength, data + 32, 4);
    // A text that claims to run past the record is refused: in a record of 41 bytes a length of 5
    // fits and 6 does not. The sum is made as size_t, because in 32 bits a length of 0xFFFFFFF0
    // would wrap around to 20 and pass.
    if (36 + static_cast<size_t>(textLength) > length) return {};
    std::string text(reinterpret_cast<const char*>(data + 36), textLength);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace orvctl
