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
    return RunPasses([this] { return RunPass(); });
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

bool TcpIpClientImpl::RunPass() {
    const bool resume = static_cast<bool>(m_link);
    if (!resume && !Dial()) return false;
    // This thread reads the link until it ends (or parks); the server info is taken as
    // it comes up.
    return RunPassLink(*m_link, resume);
}

bool TcpIpClientImpl::Dial() {
    ReleaseLinkQueue();
    const platform::SocketHandle s = NewSocket(m_address.family(), platform::SocketType::Stream, nullptr, "socket() failed.");
    if (s == platform::kInvalidSocket) return false;

    platform::setNoDelay(s, true);
    SizeBuffers(s);

    if (!Connect(s)) {
        platform::closeSocket(s);
        WaitForStop(kConnectBackoffMs);
        return false;
    }

    try {
        m_link = std::make_unique<TcpIpLink>(m_trace_handler, s, m_network, this, MonitoredLink::kCallingSide);
    } catch (...) {
        platform::closeSocket(s);
        throw;
    }
    m_link->SetTimeouts(m_timeout, m_timeout, m_lost);
    m_link->SetExpectedPeer(m_expected_name, m_expected_session);
    {
        CLock lock(&m_lock);
        m_current_link = m_link.get();
    }
    m_connected_at = platform::tickCount();
    try {
        // A handshake that does not finish in time is dropped: the connection is closed,
        // which ends the link's loop. From the timer thread, so only a look and a close.
        TcpIpLink* const watched = m_link.get();
        m_handshake_limit = std::make_unique<runtime::TimerEntry>([watched] {
            if (!watched->IsConnected()) watched->CloseConnection();
        });
        m_handshake_limit->ScheduleIn(kHandshakeLimitMs);
    } catch (...) {
        DropLink();
        throw;
    }
    return true;
}

void TcpIpClientImpl::DropLink() {
    m_handshake_limit.reset();
    {
        CLock lock(&m_lock);
        m_current_link = nullptr;
    }
    ReleaseLinkQueue();
    m_link.reset();
}

void TcpIpClientImpl::EndPass() {
    m_handshake_limit.reset();
    switch (m_link->GetResult()) {
        case MonitoredLink::kResultNone:
        case MonitoredLink::kResultPingLost:
            m_link->GetPeerIdentity(m_expected_name, m_expected_session);
            break;
        case MonitoredLink::kResultWrongInstrument:
        case MonitoredLink::kResultSessionMismatch:
            GiveUp(GiveUpLine(m_link->GetResult()));
            break;
        case MonitoredLink::kResultException:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Exception in link layer.\n", kThreadFunction);
            break;
        default:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s, Unknown error code from link.\n", kThreadFunction);
            break;
    }
    DropLink();
    // A peer that accepts and at once ends the connection (or a link that cannot stay up)
    // would otherwise be redialled as fast as the machine can.
    m_redial_pause = NextRedialPause(m_redial_pause, platform::tickCount() - m_connected_at);
    if (m_redial_pause != 0 && IsRunFlagSet()) WaitForStop(m_redial_pause);
}

}  // namespace OrvStack
