#include "link/IpClientImpl.h"

#include "link/MonitoredLinkBase.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {
namespace {

constexpr uint32_t kExceptionBackoffMs = 100;
// A parked link whose thread cannot be had tries again after this, doubling.
constexpr uint32_t kResumePauseFirstMs = 100;
constexpr uint32_t kResumePauseMaxMs = 5000;

std::atomic<uint32_t> g_idle_park_ms{IpClientImpl::kIdleParkMs};

// "TcpIpClient::TcpIpClient() CreateEvent() failed."
std::string Failure(const char* name, const char* call) {
    return std::string(name) + "::" + name + "() " + call + "() failed.";
}

}  // namespace

IpClientImpl::IpClientImpl(const char* name, const char* function, HandleTraceCallback* traceHandler,
                           NetworkQueuePtr network)
    : m_network(std::move(network)),
      m_up_event(platform::EventReset::Manual, false, Failure(name, "CreateEvent")),
      m_down_event(platform::EventReset::Manual, true, Failure(name, "CreateEvent")),
      m_trace_handler(traceHandler),
      m_function(function),
      m_reporter("", Reporter::kNoCut, Reporter::Echo::None, Reporter::Ask::Unasked),
      m_thread(name, platform::ThreadPriority::AboveNormal, runtime::WorkerThread::Naming::Debugger,
               Failure(name, "CreateEvent")) {
    if (platform::socketStartup() != 0) throw std::runtime_error(Failure(name, "WSAStartup"));
    // Without a reactor every link keeps its thread.
    if (runtime::ReadyWatch::Available()) {
        m_watch = std::make_unique<runtime::ReadyWatch>(&IpClientImpl::OnParkedInput, this);
        m_resume_retry = std::make_unique<runtime::TimerEntry>([this] { Resume(); });
    }
}

void IpClientImpl::SetIdleParkMs(uint32_t ms) {
    g_idle_park_ms.store(ms);
}

uint32_t IpClientImpl::IdleParkMs() {
    return g_idle_park_ms.load();
}

IpClientImpl::~IpClientImpl() {
    Deactivate();  // normally done by the derived destructor already
    if (m_first_socket != platform::kInvalidSocket) platform::closeSocket(m_first_socket);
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
    // A callback set while the link is already up would otherwise miss the LinkReady that has
    // passed.
    if (callback != nullptr && queue && queue->IsEnabled()) callback->LinkReady(queue, firstUp);
}

void IpClientImpl::SetServerInfo(const std::string&, uint16_t) {}

void IpClientImpl::GetServerInfo(std::string& text, uint16_t& value) {
    CLock lock(&m_lock);
    text = m_server_info_text;
    value = m_server_info_value;
}

uint32_t IpClientImpl::Activate() {
    if (m_thread.HasThread() || IsParked()) return runtime::WorkerThread::kAlreadyExists;
    if (m_first_socket == platform::kInvalidSocket) {
        m_first_socket = platform::createSocket(SocketFamily(), SocketKind());
        // The owner reports it (the socket error stays this thread's last).
        if (m_first_socket == platform::kInvalidSocket) return kNoSocket;
    }
    m_run.store(1);
    // Start resets the stop event before the thread runs.
    if (!m_thread.Start([this] { ThreadMethod(); })) {
        m_run.store(0);
        return runtime::WorkerThread::kOutOfMemory;
    }
    return runtime::WorkerThread::kStarted;
}

void IpClientImpl::RequestStop() {
    m_run.store(0);
}

void IpClientImpl::Deactivate() {
    if (IsActive()) {
        RequestStop();
        m_thread.RequestStop();
        // A link whose loop the thread runs ends when its transport closes; an up link says
        // Goodbye first, so that the instrument learns that we left on purpose. A parked
        // link is still the running one.
        CLock lock(&m_lock);
        if (m_running_link != nullptr) m_running_link->EndFromOwner();
    }
    // With the run flag down no resume starts a thread any more; one that started one has
    // left the lock, and the thread is joined here.
    { CLock wait(&m_park_lock); }
    m_thread.Join();
    if (!TakeParked()) return;
    // The parked link is still up: its loop comes back to take it down (its transport is
    // closed by now, so that is quick), on a thread of its own if there is one.
    m_resuming.store(true);
    if (m_thread.Start([this] { ThreadMethod(); })) {
        m_thread.RequestStop();
        m_thread.Join();
    } else {
        ThreadMethod();
    }
}

bool IpClientImpl::TakeParked() {
    {
        CLock lock(&m_park_lock);
        if (!m_parked) return false;
        m_parked = false;
    }
    // A report now finds the run flag down and does nothing; Disarm and Cancel wait for one
    // in progress.
    if (m_watch) m_watch->Disarm();
    if (m_resume_retry) m_resume_retry->Cancel();
    return true;
}

bool IpClientImpl::Park(platform::SocketHandle socket) {
    CLock lock(&m_park_lock);
    if (!IsRunFlagSet() || !m_watch || !m_watch->Arm(socket)) return false;
    m_parked = true;
    // This thread ends now; the reactor closes it once it has (and with it its stack), and
    // a resume makes a new one.
    m_watch->ReapWhenEnded(m_thread.HandOver());
    return true;
}

bool IpClientImpl::IsParked() {
    CLock lock(&m_park_lock);
    return m_parked;
}

void IpClientImpl::OnParkedInput(void* self) {
    static_cast<IpClientImpl*>(self)->Resume();
}

void IpClientImpl::Resume() {
    uint32_t pause = 0;
    {
        CLock lock(&m_park_lock);
        if (!m_parked || !IsRunFlagSet()) return;  // Deactivate takes it over
        // The thread that parked handed itself to the reactor (Park): this owner has no
        // thread now, and the next one may start while that one finishes leaving.
        m_resuming.store(true);
        if (m_thread.Start([this] { ThreadMethod(); })) {
            m_parked = false;
            m_resume_pause = 0;
            return;
        }
        // The input waits in the socket meanwhile.
        m_resume_pause = m_resume_pause == 0 ? kResumePauseFirstMs : std::min(m_resume_pause * 2, kResumePauseMaxMs);
        pause = m_resume_pause;
    }
    Report(std::string(m_function) + ": the link's thread could not be created; next try in " +
           std::to_string(pause) + " ms");
    m_resume_retry->ScheduleIn(pause);
}

bool IpClientImpl::RunLink(MonitoredLinkBase& link, bool resume) {
    if (!resume) {
        CLock lock(&m_lock);
        // Deactivate clears the run flag before it looks for the link here.
        if (!IsRunFlagSet()) return false;
        m_running_link = &link;
    }
    if (!resume && m_watch) link.SetParking(this, IdleParkMs());
    bool parked = false;
    try {
        parked = resume ? link.ResumeHere() : link.RunHere();
    } catch (...) {
        CLock lock(&m_lock);
        m_running_link = nullptr;
        throw;
    }
    if (parked) return true;  // still the running link
    CLock lock(&m_lock);
    m_running_link = nullptr;
    return false;
}

bool IpClientImpl::IsActive() {
    return m_run.load() != 0 || m_thread.HasThread();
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
    m_down_event.Reset();
    m_up_event.Set();
    if (client != nullptr) client->LinkReady(queue, firstUp);
}

void IpClientImpl::LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) {
    LinkCallback* client = nullptr;
    {
        CLock lock(&m_lock);
        // A late failure report for a queue already replaced must not take down the current link.
        if (queue != m_link_queue) return;
        m_link_queue.reset();
        m_first_up = 0;
        client = m_client;
    }
    m_up_event.Reset();
    m_down_event.Set();
    if (client != nullptr) client->LinkFailed(queue, rebuild);
}

void IpClientImpl::ReleaseLinkQueue() {
    {
        CLock lock(&m_lock);
        m_link_queue.reset();
    }
    // A link destroyed while up cannot find its queue here any more, so put the pair
    // into the "down" state for the next pass.
    m_up_event.Reset();
    m_down_event.Set();
}

void IpClientImpl::Report(const std::string& text) {
    m_reporter.Report(m_trace_handler, text, kErrorLevel, 0);
}

bool IpClientImpl::WaitForStop(uint32_t ms) {
    return platform::waitOne(m_thread.StopEvent(), ms) == platform::kWaitObject0;
}

bool IpClientImpl::RunPassLink(MonitoredLinkBase& link, bool resume) {
    try {
        if (RunLink(link, resume)) return true;
    } catch (...) {
        DropLink();
        throw;
    }
    EndPass();
    return false;
}

uint32_t IpClientImpl::RunPasses(const std::function<bool()>& pass) {
    // A thread that comes back for a parked link goes on with it even when stopping: its
    // loop then takes the link down.
    bool resume = m_resuming.exchange(false);
    while (resume || m_run.load() != 0) {
        resume = false;
        try {
            if (pass()) return 0;  // parked: the next thread goes on
        } catch (const std::exception& e) {
            m_reporter.Report(m_trace_handler, std::string("Caught exception in ") + m_function + ": " + e.what(),
                              kErrorLevel, 0, Reporter::Echo::ReportLine);
            WaitForStop(kExceptionBackoffMs);
        } catch (...) {
            Report(std::string("Caught unknown exception in ") + m_function);
            WaitForStop(kExceptionBackoffMs);
        }
    }
    return 0;
}

platform::SocketHandle IpClientImpl::NewSocket(platform::AddressFamily family, platform::SocketType type,
                                               const char* consolePrefix, const char* failure) {
    platform::SocketHandle s = std::exchange(m_first_socket, platform::kInvalidSocket);
    if (s == platform::kInvalidSocket) s = platform::createSocket(family, type);
    if (s != platform::kInvalidSocket) {
        m_socket_pause = 0;
        return s;
    }
    // The texts of a failed pass, once per pause.
    if (consolePrefix != nullptr)
        runtime::ConsoleLine("%s%s\n", consolePrefix, platform::socketErrorText(platform::lastSocketError()));
    m_reporter.Report(m_trace_handler, std::string("Caught exception in ") + m_function + ": " + failure, kErrorLevel,
                      0, Reporter::Echo::ReportLine);
    m_socket_pause = m_socket_pause == 0 ? kSocketPauseFirstMs : std::min(m_socket_pause * 2, kSocketPauseMaxMs);
    WaitForStop(m_socket_pause);
    return platform::kInvalidSocket;
}

void IpClientImpl::SizeBuffers(platform::SocketHandle s) {
    int32_t sendSize = 0, receiveSize = 0;
    if (platform::getSendBufferSize(s, &sendSize) != 0) {
        runtime::ConsoleLine("Error getsocksopt one for buffer");
        sendSize = 0;
    }
    if (platform::getReceiveBufferSize(s, &receiveSize) != 0) {
        runtime::ConsoleLine("Error getsocksopt one for buffer");
        receiveSize = 0;
    }
    if (sendSize >= 1 && sendSize <= 65535 && platform::setSendBufferSize(s, 65536) != 0)
        runtime::ConsoleLine("Error setsockopt");
    if (receiveSize >= 1 && receiveSize <= 65535 && platform::setReceiveBufferSize(s, 65536) != 0)
        runtime::ConsoleLine("Error setsockopt");
}

}  // namespace OrvStack
