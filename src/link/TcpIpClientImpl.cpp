#include "link/TcpIpClientImpl.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "link/TcpIpLink.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/TimerService.h"

namespace OrvStack {
namespace {

constexpr const char* kThreadFunction = "OrvStack::TcpIpClientImpl::ThreadMethod";

}  // namespace

void TcpIpClientImpl::SplitLinkTime(uint32_t linkTimeMs, uint32_t& timeout, uint32_t& lost) {
    if (linkTimeMs == 0) {
        timeout = lost = 0;
    } else if (linkTimeMs < 4000) {
        timeout = lost = linkTimeMs / 2;
    } else if (linkTimeMs <= 65535) {
        timeout = linkTimeMs - 2000;
        lost = 2000;
    } else {
        timeout = linkTimeMs & 0xFFFFu;
        lost = linkTimeMs >> 16;
    }
}

uint32_t TcpIpClientImpl::NextRedialPause(uint32_t previousMs, uint32_t livedMs) {
    if (livedMs >= kStableLinkMs) return 0;
    return previousMs == 0 ? kRedialFirstMs : std::min(previousMs * 2, kRedialMaxMs);
}

TcpIpClientImpl::TcpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                                 NetworkQueuePtr network, uint32_t linkTimeMs)
    : IpClientImpl("TcpIpClient", kThreadFunction, traceHandler, std::move(network)) {
    SplitLinkTime(linkTimeMs, m_timeout, m_lost);

    std::vector<platform::SocketAddress> results;
    if (platform::resolveAddress(host.c_str(), port.c_str(), platform::AddressFamily::IPv4,
                                 platform::SocketType::Stream, &results) != 0)
        throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() failed.");
    if (results.empty()) throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() returned NULL result.");
    if (results[0].length == 0)
        throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() returned NULL result->ai_addr.");
    m_address = results[0];
}

TcpIpClientImpl::~TcpIpClientImpl() {
    Deactivate();
}

void TcpIpClientImpl::TakeServerInfo() {
    // Taken as the link comes up, so that a host asking for the server info as soon as it
    // hears of the link finds it.
    if (m_current_link != nullptr) m_current_link->GetServerInfo(m_server_info_text, m_server_info_value);
}

uint32_t TcpIpClientImpl::ThreadMethod() {
    // The expected identity starts empty: nothing is checked on the first connection.
    std::string expectedName;
    uint32_t expectedSession = 0;
    return RunPasses([&] { RunPass(expectedName, expectedSession); });
}

void TcpIpClientImpl::GiveUp(const char* message) {
    runtime::ConsoleLine(message, platform::tickCount(), kThreadFunction);
    RequestStop();
    LinkFailed(GetLinkQueue(), 1);
}

bool TcpIpClientImpl::Connect(platform::SocketHandle s) {
    // Not blocking: an instrument that does not answer at all would otherwise hold
    // Deactivate for the system's whole connect time-out (minutes on Linux).
    if (platform::setNonBlocking(s, true) != 0) return platform::connectSocket(s, m_address) == 0;
    if (platform::connectSocket(s, m_address) != 0) {
        const int32_t error = platform::lastSocketError();
        if (error != platform::kWsaEWouldBlock && error != platform::kWsaEInProgress) return false;
        for (;;) {
            const int ready = platform::waitWritable(s, kConnectSliceMs);
            if (ready < 0) return false;
            if (ready > 0) break;
            if (!IsRunFlagSet() || WaitForStop(0)) return false;
        }
        int32_t outcome = 0;
        if (platform::pendingSocketError(s, &outcome) != 0) return false;
        if (outcome != 0) {
            platform::setLastSocketError(outcome);
            return false;
        }
    }
    return platform::setNonBlocking(s, false) == 0;
}

void TcpIpClientImpl::RunPass(std::string& expectedName, uint32_t& expectedSession) {
    ReleaseLinkQueue();
    const platform::SocketHandle s = NewSocket(m_address.family(), platform::SocketType::Stream, nullptr, "socket() failed.");
    if (s == platform::kInvalidSocket) return;

    platform::setNoDelay(s, true);
    SizeBuffers(s);

    if (!Connect(s)) {
        platform::closeSocket(s);
        WaitForStop(kConnectBackoffMs);
        return;
    }

    std::unique_ptr<TcpIpLink> link;
    try {
        link = std::make_unique<TcpIpLink>(m_trace_handler, s, m_network, this, MonitoredLink::kCallingSide);
    } catch (...) {
        platform::closeSocket(s);
        throw;
    }
    link->SetTimeouts(m_timeout, m_timeout, m_lost);
    link->SetExpectedPeer(expectedName, expectedSession);
    {
        CLock lock(&m_lock);
        m_current_link = link.get();
    }
    const uint32_t connected = platform::tickCount();
    {
        // A handshake that does not finish in time is dropped: the connection is closed,
        // which ends the loop below. From the timer thread, so only a look and a close.
        TcpIpLink* const watched = link.get();
        runtime::TimerEntry handshakeLimit([watched] {
            if (!watched->IsConnected()) watched->CloseConnection();
        });
        handshakeLimit.ScheduleIn(kHandshakeLimitMs);
        // This thread reads the link until it ends; the server info is taken as it comes up.
        RunLink(*link);
        handshakeLimit.Cancel();
    }

    switch (link->GetResult()) {
        case MonitoredLink::kResultNone:
        case MonitoredLink::kResultPingLost:
            link->GetPeerIdentity(expectedName, expectedSession);
            break;
        case MonitoredLink::kResultWrongInstrument:
        case MonitoredLink::kResultSessionMismatch:
            GiveUp(GiveUpLine(link->GetResult()));
            break;
        case MonitoredLink::kResultException:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Exception in link layer.\n", kThreadFunction);
            break;
        default:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Unknown error code from link.\n", kThreadFunction);
            break;
    }
    {
        CLock lock(&m_lock);
        m_current_link = nullptr;
    }
    ReleaseLinkQueue();
    link.reset();
    // A peer that accepts and at once ends the connection (or a link that cannot stay up)
    // would otherwise be redialled as fast as the machine can.
    m_redial_pause = NextRedialPause(m_redial_pause, platform::tickCount() - connected);
    if (m_redial_pause != 0 && IsRunFlagSet()) WaitForStop(m_redial_pause);
}

}  // namespace OrvStack
