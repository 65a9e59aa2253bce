#include "link/UdpIpClientImpl.h"

#include <cctype>
#include <exception>
#include <memory>
#include <stdexcept>

#include "link/UdpIpLink.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {
namespace {

constexpr const char* kThreadFunction = "OrvStack::UdpIpClientImpl::ThreadMethod";
constexpr uint32_t kExceptionBackoffMs = 100;

}  // namespace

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
        if (value > 0x80000000LL) {
            outOfRange = true;
            value = 0x80000000LL;  // keeps consuming digits without overflowing
        }
    }
    if (i == firstDigit) throw std::invalid_argument("invalid stoi argument");
    if (negative) value = -value;
    if (outOfRange || value > 0x7FFFFFFFLL || value < -0x80000000LL) throw std::out_of_range("stoi argument out of range");
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFFFu);
}

UdpIpClientImpl::UdpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                                 NetworkQueuePtr network)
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
        throw std::runtime_error("UdpIpClient::UdpIpClient() CreateEvent() failed.");
    }
    if (platform::socketStartup() != 0) {
        cleanup();
        throw std::runtime_error("UdpIpClient::UdpIpClient() WSAStartup() failed.");
    }
    m_socket_started = true;
    try {
        m_address = platform::SocketAddress::ipv4(platform::parseDottedIpv4(host.c_str()), ParsePort(port));
    } catch (...) {
        cleanup();
        throw;
    }
}

UdpIpClientImpl::~UdpIpClientImpl() {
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

void UdpIpClientImpl::SetLinkCallback(LinkCallback* callback) {
    m_lock.enter();
    m_client = callback;
    NetworkQueuePtr queue = m_link_queue;
    const uint8_t firstUp = m_first_up;
    m_lock.leave();
    if (callback != nullptr && queue && queue->IsEnabled()) callback->LinkReady(queue, firstUp);
}

void UdpIpClientImpl::SetServerInfo(const std::string&, uint16_t) {}

void UdpIpClientImpl::GetServerInfo(std::string& text, uint16_t& value) {
    m_lock.enter();
    text = m_server_info_text;
    value = m_server_info_value;
    m_lock.leave();
}

uint32_t UdpIpClientImpl::Activate() {
    m_run.store(1);
    platform::resetEvent(m_stop_event);
    return Start();
}

void UdpIpClientImpl::RequestStop() {
    m_run.store(0);
}

void UdpIpClientImpl::Deactivate() {
    if (IsActive()) {
        RequestStop();
        platform::setEvent(m_stop_event);
    }
    Join();
}

bool UdpIpClientImpl::IsActive() {
    return m_run.load() != 0 || m_thread_id != 0;
}

bool UdpIpClientImpl::IsLinkUp() {
    m_lock.enter();
    const bool up = static_cast<bool>(m_link_queue);
    m_lock.leave();
    return up;
}

void UdpIpClientImpl::LinkReady(NetworkQueuePtr queue, uint8_t firstUp) {
    m_lock.enter();
    m_link_queue = queue;
    LinkCallback* client = m_client;
    m_lock.leave();
    platform::resetEvent(m_down_event);
    platform::setEvent(m_up_event);
    if (client != nullptr) client->LinkReady(queue, firstUp);
}

void UdpIpClientImpl::LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) {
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

void UdpIpClientImpl::ReleaseLinkQueue() {
    m_lock.enter();
    m_link_queue.reset();
    m_lock.leave();
    platform::resetEvent(m_up_event);
    platform::setEvent(m_down_event);
}

void UdpIpClientImpl::Report(const std::string& text) {
    if (m_trace_handler != nullptr) TraceTextRecord(m_trace_handler, 2, 0, text);
}

uint32_t UdpIpClientImpl::ThreadMethod() {
    m_name = "UdpIpClient";
    SetThreadName(m_thread_id, m_name.c_str());
    while (m_run.load() != 0) {
        try {
            RunPass();
        } catch (const std::exception& e) {
            const std::string text = std::string("Caught exception in ") + kThreadFunction + ": " + e.what();
            platform::writeConsole(runtime::FormatNarrow("%08d %s\n", platform::tickCount(), text));
            Report(text);
            platform::waitOne(m_stop_event, kExceptionBackoffMs);
        } catch (...) {
            Report(std::string("Caught unknown exception in ") + kThreadFunction);
            platform::waitOne(m_stop_event, kExceptionBackoffMs);
        }
    }
    return 0;
}

void UdpIpClientImpl::RunPass() {
    ReleaseLinkQueue();
    const platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
    if (s == platform::kInvalidSocket) {
        platform::writeConsole("Client UDP socket creation failed" + platform::socketErrorText(platform::lastSocketError()) +
                               "\n");
        throw std::runtime_error("Udp socket() failed.");
    }
    m_socket = s;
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

    uint32_t lifetime = 0;
    {
        std::unique_ptr<UdpIpLink> link;
        try {
            link = std::make_unique<UdpIpLink>(m_trace_handler, s, m_address, m_network, this, 1);
        } catch (...) {
            platform::closeSocket(s);
            m_socket = platform::kInvalidSocket;
            throw;
        }
        // From here the link owns the socket: destroying it closes the descriptor, so the
        // field is cleared on every way out of this pass and the next pass starts afresh.
        struct Handover {
            UdpIpClientImpl* self;
            std::unique_ptr<UdpIpLink>& link;
            ~Handover() {
                self->ReleaseLinkQueue();
                link.reset();
                self->m_socket = platform::kInvalidSocket;
            }
        } handover{this, link};

        const uint32_t started = platform::tickCount();
        link->Activate();

        platform::Handle first[3] = {m_stop_event, m_up_event, link->GetReceiveThread()};
        if (platform::waitAny(3, first, kUpLimitMs) == platform::kWaitObject0 + 1) {
            platform::Handle second[3] = {m_stop_event, m_down_event, link->GetReceiveThread()};
            platform::waitAny(3, second, platform::kInfinite);
        }

        switch (link->GetResult()) {
        case MonitoredLinkUdp::kResultNone:
            platform::writeConsole(runtime::FormatNarrow("%08d %s, Link disconnected without errors.\n", platform::tickCount(),
                                                         kThreadFunction));
            break;
        case MonitoredLinkUdp::kResultException:
            platform::writeConsole(
                runtime::FormatNarrow("%08d %s, Exception in link layer.\n", platform::tickCount(), kThreadFunction));
            break;
        default:
            platform::writeConsole(runtime::FormatNarrow("%08d %s, Unknown error code %d from link.\n", platform::tickCount(),
                                                         kThreadFunction, link->GetResult()));
            break;
        }
        lifetime = platform::tickCount() - started;
    }
    // Gone as soon as it came: give the transport a moment before the next socket.
    if (m_run.load() != 0 && lifetime < kRebuildBackoffMs) platform::waitOne(m_stop_event, kRebuildBackoffMs);
}

}  // namespace OrvStack
