#include "link/TcpIpClientImpl.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "link/TcpIpLink.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {
namespace {

constexpr const char* kThreadFunction = "OrvStack::TcpIpClientImpl::ThreadMethod";

void ConsoleLine(const char* format, const char* function) {
    platform::writeConsole(runtime::FormatNarrow(format, platform::tickCount(), function));
}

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

TcpIpClientImpl::TcpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                                 NetworkQueuePtr network, uint32_t linkTimeMs)
    : m_network(std::move(network)), m_trace_handler(traceHandler) {
    m_stop_event = platform::createEvent(true, false);
    m_up_event = platform::createEvent(true, false);
    m_down_event = platform::createEvent(true, true);
    auto cleanup = [this] {
        for (platform::Handle* h : {&m_stop_event, &m_up_event, &m_down_event})
            if (*h != nullptr) platform::closeHandle(*h);
        if (m_socket_started) platform::socketCleanup();
    };
    if (m_stop_event == nullptr || m_up_event == nullptr || m_down_event == nullptr) {
        cleanup();
        throw std::runtime_error("TcpIpClient::TcpIpClient() CreateEvent() failed.");
    }
    if (platform::socketStartup() != 0) {
        cleanup();
        throw std::runtime_error("TcpIpClient::TcpIpClient() WSAStartup() failed.");
    }
    m_socket_started = true;
    SplitLinkTime(linkTimeMs, m_timeout, m_lost);

    std::vector<platform::SocketAddress> results;
    if (platform::resolveAddress(host.c_str(), port.c_str(), platform::AddressFamily::IPv4, platform::SocketType::Stream,
                                 &results) != 0) {
        cleanup();
        throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() failed.");
    }
    if (results.empty()) {
        cleanup();
        throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() returned NULL result.");
    }
    if (results[0].length == 0) {
        cleanup();
        throw std::runtime_error("TcpIpClient::TcpIpClient() getaddrinfo() returned NULL result->ai_addr.");
    }
    m_address = results[0];
}

TcpIpClientImpl::~TcpIpClientImpl() {
    if (IsActive()) {
        RequestStop();
        platform::setEvent(m_stop_event);
    }
    Join();
    platform::closeHandle(m_stop_event);
    platform::closeHandle(m_up_event);
    platform::closeHandle(m_down_event);
    if (m_socket_started) platform::socketCleanup();
}

void TcpIpClientImpl::SetLinkCallback(LinkCallback* callback) {
    m_lock.enter();
    m_client = callback;
    NetworkQueuePtr queue = m_link_queue;
    const uint8_t firstUp = m_first_up;
    m_lock.leave();
    if (callback != nullptr && queue && queue->IsEnabled()) callback->LinkReady(queue, firstUp);
}

void TcpIpClientImpl::SetServerInfo(const std::string&, uint16_t) {}

void TcpIpClientImpl::GetServerInfo(std::string& text, uint16_t& value) {
    m_lock.enter();
    text = m_server_info_text;
    value = m_server_info_value;
    m_lock.leave();
}

uint32_t TcpIpClientImpl::Activate() {
    m_run.store(1);
    platform::resetEvent(m_stop_event);
    return Start();
}

void TcpIpClientImpl::RequestStop() {
    m_run.store(0);
}

void TcpIpClientImpl::Deactivate() {
    if (IsActive()) {
        RequestStop();
        platform::setEvent(m_stop_event);
    }
    Join();
}

bool TcpIpClientImpl::IsActive() {
    return m_run.load() != 0 || m_thread_id != 0;
}

bool TcpIpClientImpl::IsLinkUp() {
    m_lock.enter();
    const bool up = static_cast<bool>(m_link_queue);
    m_lock.leave();
    return up;
}

void TcpIpClientImpl::LinkReady(NetworkQueuePtr queue, uint8_t firstUp) {
    m_lock.enter();
    m_link_queue = queue;
    // Taken here as well as on the client thread, so that a host asking for the server
    // info as soon as it hears of the link finds it.
    if (m_current_link != nullptr) m_current_link->GetServerInfo(m_server_info_text, m_server_info_value);
    LinkCallback* client = m_client;
    m_lock.leave();
    platform::resetEvent(m_down_event);
    platform::setEvent(m_up_event);
    if (client != nullptr) client->LinkReady(queue, firstUp);
}

void TcpIpClientImpl::LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) {
    m_lock.enter();
    if (queue != m_link_queue) {
        m_lock.leave();
        return;
    }
    m_link_queue.reset();
    m_first_up = 0;
    LinkCallback* client = m_client;
    m_lock.leave();
    platform::resetEvent(m_up_event);
    platform::setEvent(m_down_event);
    if (client != nullptr) client->LinkFailed(queue, rebuild);
}

void TcpIpClientImpl::ReleaseLinkQueue() {
    m_lock.enter();
    m_link_queue.reset();
    m_lock.leave();
    // A link destroyed while up cannot find its queue here any more, so put the pair
    // into the "down" state for the next pass.
    platform::resetEvent(m_up_event);
    platform::setEvent(m_down_event);
}

void TcpIpClientImpl::Report(const std::string& text) {
    if (m_trace_handler != nullptr) TraceTextRecord(m_trace_handler, 2, 0, text);
}

uint32_t TcpIpClientImpl::ThreadMethod() {
    m_name = "TcpIpClient";
    SetThreadName(m_thread_id, m_name.c_str());
    std::string expectedName;
    uint32_t expectedSession = 0;
    while (m_run.load() != 0) {
        try {
            RunPass(expectedName, expectedSession);
        } catch (const std::exception& e) {
            const std::string text = std::string("Caught exception in ") + kThreadFunction + ": " + e.what();
            platform::writeConsole(runtime::FormatNarrow("%08d %s\n", platform::tickCount(), text));
            Report(text);
            platform::sleepMs(100);
        } catch (...) {
            Report(std::string("Caught unknown exception in ") + kThreadFunction);
            platform::sleepMs(100);
        }
    }
    return 0;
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
            if (m_run.load() == 0 || platform::waitOne(m_stop_event, 0) == platform::kWaitObject0) return false;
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
    const platform::SocketHandle s = platform::createSocket(m_address.family(), platform::SocketType::Stream);
    if (s == platform::kInvalidSocket) throw std::runtime_error("socket() failed.");

    platform::setNoDelay(s, true);
    int32_t sendSize = 0, receiveSize = 0;
    if (platform::getSendBufferSize(s, &sendSize) != 0) {
        platform::writeConsole("Error getsocksopt one for buffer");
        sendSize = 0;
    }
    if (platform::getReceiveBufferSize(s, &receiveSize) != 0) {
        platform::writeConsole("Error getsocksopt one for buffer");
        receiveSize = 0;
    }
    if (sendSize >= 1 && sendSize <= 65535 && platform::setSendBufferSize(s, 65536) != 0)
        platform::writeConsole("Error setsockopt");
    if (receiveSize >= 1 && receiveSize <= 65535 && platform::setReceiveBufferSize(s, 65536) != 0)
        platform::writeConsole("Error setsockopt");

    if (!Connect(s)) {
        platform::closeSocket(s);
        platform::waitOne(m_stop_event, kConnectBackoffMs);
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
    m_lock.enter();
    m_current_link = link.get();
    m_lock.leave();
    link->Activate();

    platform::Handle first[3] = {m_stop_event, m_up_event, link->GetReceiveThread()};
    if (platform::waitAny(3, first, kHandshakeLimitMs) == platform::kWaitObject0 + 1) {
        std::string text;
        uint16_t value = 0;
        link->GetServerInfo(text, value);
        m_lock.enter();
        m_server_info_text = text;
        m_server_info_value = value;
        m_lock.leave();
        platform::Handle second[3] = {m_stop_event, m_down_event, link->GetReceiveThread()};
        platform::waitAny(3, second, platform::kInfinite);
    }

    switch (link->GetResult()) {
    case MonitoredLink::kResultNone:
    case MonitoredLink::kResultPingLost:
        link->GetPeerIdentity(expectedName, expectedSession);
        break;
    case MonitoredLink::kResultWrongInstrument: {
        ConsoleLine("%08d %s, Client trying to connect to wrong instrument. Instrument name does not match.\n", kThreadFunction);
        m_run.store(0);
        m_lock.enter();
        NetworkQueuePtr queue = m_link_queue;
        m_lock.leave();
        LinkFailed(queue, 1);
        break;
    }
    case MonitoredLink::kResultSessionMismatch: {
        ConsoleLine("%08d %s, Client trying to connect to a rebooted instrument. Tcp session ID does not match.\n",
                    kThreadFunction);
        m_run.store(0);
        m_lock.enter();
        NetworkQueuePtr queue = m_link_queue;
        m_lock.leave();
        LinkFailed(queue, 1);
        break;
    }
    case MonitoredLink::kResultException:
        ConsoleLine("%08d %s, Exception in link layer.\n", kThreadFunction);
        break;
    default:
        ConsoleLine("%08d %s, Unknown error code from link.\n", kThreadFunction);
        break;
    }
    m_lock.enter();
    m_current_link = nullptr;
    m_lock.leave();
    ReleaseLinkQueue();
    link.reset();
}

}  // namespace OrvStack
