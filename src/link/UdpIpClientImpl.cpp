#include "link/UdpIpClientImpl.h"

#include <cctype>
#include <exception>
#include <memory>
#include <stdexcept>

#include "link/UdpIpLink.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

constexpr const char* kThreadFunction = "OrvStack::UdpIpClientImpl::ThreadMethod";

}  // namespace

// Reads a port as std::stoi would: leading white space and one sign are accepted, and reading
// stops at the first non-digit, so "80x" gives 80. Text without digits throws
// std::invalid_argument.
uint16_t UdpIpClientImpl::ParsePort(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    int64_t value = 0;
    bool outOfRange = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The limit is 2^31 and not 2^31 - 1 because the sign is applied later: -2147483648 still
        // fits an int, while +2147483648 is refused by the range check below.
        if (value > 0x80000000LL) {
            outOfRange = true;
            value = 0x80000000LL;  // keeps consuming digits without overflowing
        }
    }
    if (i == firstDigit) throw std::invalid_argument("invalid stoi argument");
    if (negative) value = -value;
    if (outOfRange || value > 0x7FFFFFFFLL || value < -0x80000000LL)
        throw std::out_of_range("stoi argument out of range");
    // Keeps the low 16 bits of the int: 65537 becomes 1 and -1 becomes 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFFFu);
}

UdpIpClientImpl::UdpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                                 NetworkQueuePtr network)
    : IpClientImpl("UdpIpClient", kThreadFunction, traceHandler, std::move(network)),
      m_address(platform::SocketAddress::ipv4(platform::parseDottedIpv4(host.c_str()), ParsePort(port))) {}

UdpIpClientImpl::~UdpIpClientImpl() {
    // Has to happen here, while m_address and the ThreadMethod override still exist for the client
    // thread.
    Deactivate();
}

uint32_t UdpIpClientImpl::ThreadMethod() {
    return RunPasses([this] { return RunPass(); });
}

bool UdpIpClientImpl::RunPass() {
    const bool resume = static_cast<bool>(m_link);
    if (!resume) {
        ReleaseLinkQueue();
        const platform::SocketHandle s = NewSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram,
                                                   "Client UDP socket creation failed", "Udp socket() failed.");
        if (s == platform::kInvalidSocket) return false;
        m_socket = s;
        SizeBuffers(s);
        try {
            m_link = std::make_unique<UdpIpLink>(m_trace_handler, s, m_address, m_network, this, 1);
        } catch (...) {
            platform::closeSocket(s);
            m_socket = platform::kInvalidSocket;
            throw;
        }
        // From here the link owns the socket: destroying it closes the descriptor, so the
        // field is cleared on every way out of this pass and the next pass starts afresh.
        m_started = platform::tickCount();
    }
    // The datagram link is up as soon as it runs; this thread reads it until it ends
    // (or parks).
    return RunPassLink(*m_link, resume);
}

void UdpIpClientImpl::DropLink() {
    ReleaseLinkQueue();
    m_link.reset();
    m_socket = platform::kInvalidSocket;
}

void UdpIpClientImpl::EndPass() {
    switch (m_link->GetResult()) {
        case MonitoredLinkUdp::kResultNone:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Link disconnected without errors.\n", kThreadFunction);
            break;
        case MonitoredLinkUdp::kResultException:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Exception in link layer.\n", kThreadFunction);
            break;
        default:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Unknown error code %d from link.\n", kThreadFunction,
                                 m_link->GetResult());
            break;
    }
    const uint32_t lifetime = platform::tickCount() - m_started;
    DropLink();
    // Gone as soon as it came: give the transport a moment before the next socket.
    if (IsRunFlagSet() && lifetime < kRebuildBackoffMs) WaitForStop(kRebuildBackoffMs);
}

}  // namespace OrvStack
