#pragma once
// What the TCP and the UDP link layers have in common: the run flag and the stop, up and
// down events, the socket library, the link queue of the link that is up and the client
// told about it, and the client thread (above normal priority: it reads the link) with its
// loop of passes. A derived class makes one pass: a socket, a link on it, and the wait
// until that link ends.
//
// Threads: construction, Activate, Deactivate, IsActive, SetLinkCallback and
// GetServerInfo from the client's thread; LinkReady and LinkFailed from the link's
// threads (they only swap the link queue, set events and call the client).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "link/LinkLayer.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "platform/Socket.h"
#include "routing/QueueMessage.h"
#include "runtime/WorkerThread.h"
#include "serialization/Reporter.h"

namespace OrvStack {

class HandleTraceCallback;
class MonitoredLinkBase;

class IpClientImpl : public LinkLayerImpl, public LinkCallback {
public:
    // A derived destructor must call Deactivate first: the thread runs derived code.
    ~IpClientImpl() override;

    // LinkLayerImpl
    void SetLinkCallback(LinkCallback* callback) override;
    // Nothing: only the radio link's answering side has server info to give.
    void SetServerInfo(const std::string& text, uint16_t value) override;
    void GetServerInfo(std::string& text, uint16_t& value) override;
    uint32_t Activate() override;
    void RequestStop() override;
    void Deactivate() override;
    bool IsActive() override;
    bool IsLinkUp() override;

    // LinkCallback
    void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) override;
    void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) override;

protected:
    // name ("TcpIpClient", "UdpIpClient") names the thread and heads the construction
    // errors; function names the thread method in reports. Throws when the events cannot
    // be made or the socket library cannot start.
    IpClientImpl(const char* name, const char* function, HandleTraceCallback* traceHandler, NetworkQueuePtr network);

    // The client thread's body: RunPasses with the derived class's pass.
    virtual uint32_t ThreadMethod() = 0;

    // The thread method's loop: runs pass while the run flag is set; what a pass throws is
    // reported and the next pass comes after 100 ms.
    uint32_t RunPasses(const std::function<void()>& pass);
    // A new socket for the next link, or none: then the failure was reported as a failed
    // pass (the console line consolePrefix + the error text, if given, and the exception
    // report of failure) and the thread has waited out a pause that doubles from
    // kSocketPauseFirstMs up to kSocketPauseMaxMs while sockets cannot be had (descriptors
    // run out), so that a starved process is not flooded with reports. Client thread only.
    platform::SocketHandle NewSocket(platform::AddressFamily family, platform::SocketType type,
                                     const char* consolePrefix, const char* failure);
    static constexpr uint32_t kSocketPauseFirstMs = 100;
    static constexpr uint32_t kSocketPauseMaxMs = 5000;
    // Under m_lock when a link comes up, before the client hears of it.
    virtual void TakeServerInfo() {}
    // Forgets the link queue and puts the up and down events into the down state.
    void ReleaseLinkQueue();
    NetworkQueuePtr GetLinkQueue();
    bool IsRunFlagSet() const { return m_run.load() != 0; }
    // Waits up to ms for Deactivate; true when it came. Client thread only.
    bool WaitForStop(uint32_t ms);
    // Runs the link's receive loop on the client thread (one thread for both), until the
    // link ends or Deactivate closes it. Not at all when the client is stopping already.
    void RunLink(MonitoredLinkBase& link);
    void Report(const std::string& text);
    // Raises the socket's send and receive buffers to 64 KiB where they are smaller.
    static void SizeBuffers(platform::SocketHandle s);

    NetworkQueuePtr m_network;
    platform::Event m_up_event;
    platform::Event m_down_event;
    HandleTraceCallback* const m_trace_handler;
    platform::CriticalSection m_lock;
    std::string m_server_info_text;  // under m_lock
    uint16_t m_server_info_value = 0;

private:
    const char* const m_function;
    const Reporter m_reporter;
    NetworkQueuePtr m_link_queue;  // under m_lock
    std::atomic<uint8_t> m_run{0};
    LinkCallback* m_client = nullptr;             // under m_lock
    uint8_t m_first_up = 1;                       // under m_lock
    MonitoredLinkBase* m_running_link = nullptr;  // under m_lock: the link whose loop the client thread runs
    uint32_t m_socket_pause = 0;                  // client thread only: while sockets cannot be had
    // Its stop event is the one Deactivate sets. Last: destroyed once the thread is joined.
    runtime::WorkerThread m_thread;
};

}  // namespace OrvStack
