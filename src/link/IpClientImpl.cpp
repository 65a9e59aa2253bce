#include "link/IpClientImpl.h"

#include <exception>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {
namespace {

constexpr uint32_t kExceptionBackoffMs = 100;

}  // namespace

IpClientImpl::IpClientImpl(const char* name, const char* function, HandleTraceCallback* traceHandler,
                           NetworkQueuePtr network)
    : m_network(std::move(network)), m_trace_handler(traceHandler), m_thread_name(name), m_function(function) {
    m_stop_event = platform::createEvent(true, false);
    m_up_event = platform::createEvent(true, false);
    m_down_event = platform::createEvent(true, true);
    const std::string head = std::string(name) + "::" + name + "() ";
    auto closeEvents = [this] {
        for (platform::Handle* h : {&m_stop_event, &m_up_event, &m_down_event})
            if (*h != nullptr) platform::closeHandle(*h);
    };
    if (m_stop_event == nullptr || m_up_event == nullptr || m_down_event == nullptr) {
        closeEvents();
        throw std::runtime_error(head + "CreateEvent() failed.");
    }
    if (platform::socketStartup() != 0) {
        closeEvents();
        throw std::runtime_error(head + "WSAStartup() failed.");
    }
}

IpClientImpl::~IpClientImpl() {
    Deactivate();  // normally done by the derived destructor already
    platform::closeHandle(m_stop_event);
    platform::closeHandle(m_up_event);
    platform::closeHandle(m_down_event);
    platform::socketCleanup();
}

void IpClientImpl::SetLinkCallback(LinkCallback* callback) {
    NetworkQueuePtr queue;
    uint8_t firstUp = 0;
    {
        CLock lock(&m_lock);
        m_client = callback;
        queue = m_link_queue;
        firstUp = m_first_up;
    }
    if (callback != nullptr && queue && queue->IsEnabled()) callback->LinkReady(queue, firstUp);
}

void IpClientImpl::SetServerInfo(const std::string&, uint16_t) {}

void IpClientImpl::GetServerInfo(std::string& text, uint16_t& value) {
    CLock lock(&m_lock);
    text = m_server_info_text;
    value = m_server_info_value;
}

uint32_t IpClientImpl::Activate() {
    m_run.store(1);
    platform::resetEvent(m_stop_event);
    return Start();
}

void IpClientImpl::RequestStop() {
    m_run.store(0);
}

void IpClientImpl::Deactivate() {
    if (IsActive()) {
        RequestStop();
        platform::setEvent(m_stop_event);
    }
    Join();
}

bool IpClientImpl::IsActive() {
    return m_run.load() != 0 || m_thread_id != 0;
}

bool IpClientImpl::IsLinkUp() {
    CLock lock(&m_lock);
    return static_cast<bool>(m_link_queue);
}

NetworkQueuePtr IpClientImpl::GetLinkQueue() {
    CLock lock(&m_lock);
    return m_link_queue;
}

void IpClientImpl::LinkReady(NetworkQueuePtr queue, uint8_t firstUp) {
    LinkCallback* client = nullptr;
    {
        CLock lock(&m_lock);
        m_link_queue = queue;
        TakeServerInfo();
        client = m_client;
    }
    platform::resetEvent(m_down_event);
    platform::setEvent(m_up_event);
    if (client != nullptr) client->LinkReady(queue, firstUp);
}

void IpClientImpl::LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) {
    LinkCallback* client = nullptr;
    {
        CLock lock(&m_lock);
        if (queue != m_link_queue) return;
        m_link_queue.reset();
        m_first_up = 0;
        client = m_client;
    }
    platform::resetEvent(m_up_event);
    platform::setEvent(m_down_event);
    if (client != nullptr) client->LinkFailed(queue, rebuild);
}

void IpClientImpl::ReleaseLinkQueue() {
    {
        CLock lock(&m_lock);
        m_link_queue.reset();
    }
    // A link destroyed while up cannot find its queue here any more, so put the pair
    // into the "down" state for the next pass.
    platform::resetEvent(m_up_event);
    platform::setEvent(m_down_event);
}

void IpClientImpl::Report(const std::string& text) {
    if (m_trace_handler != nullptr) TraceTextRecord(m_trace_handler, 2, 0, text);
}

uint32_t IpClientImpl::RunPasses(const std::function<void()>& pass) {
    m_name = m_thread_name;
    SetThreadName(m_thread_id, m_name.c_str());
    while (m_run.load() != 0) {
        try {
            pass();
        } catch (const std::exception& e) {
            const std::string text = std::string("Caught exception in ") + m_function + ": " + e.what();
            platform::writeConsole(runtime::FormatNarrow("%08d %s\n", platform::tickCount(), text));
            Report(text);
            platform::waitOne(m_stop_event, kExceptionBackoffMs);
        } catch (...) {
            Report(std::string("Caught unknown exception in ") + m_function);
            platform::waitOne(m_stop_event, kExceptionBackoffMs);
        }
    }
    return 0;
}

void IpClientImpl::SizeBuffers(platform::SocketHandle s) {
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
}

}  // namespace OrvStack
