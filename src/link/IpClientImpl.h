#pragma once
// What the TCP and the UDP link layers have in common: the run flag and the stop, up and
// down events, the socket library, the link queue of the link that is up and the client
// told about it, and the client thread (above normal priority: it reads the link) with its
// loop of passes. A derived class makes one pass: a socket, a link on it, and the wait
// until that link ends.
//
// An idle link gives its thread back: when its receive loop has read nothing for
// IdleParkMs it parks (ReceiveParking): its socket goes to the process's reactor
// (runtime/Reactor.h) and the client thread ends; input on the socket (or its end) starts
// the client thread again, which goes on with the same link. So an idle connection keeps
// no thread of its own here. Where the reactor is missing, the thread stays, as before.
//
// Threads: construction, Activate, Deactivate, IsActive, SetLinkCallback and
// GetServerInfo from the client's thread; LinkReady and LinkFailed from the link's
// threads (they only swap the link queue, set events and call the client); the resume
// on the reactor's thread (or the timer's, when a thread could not be had).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/LinkLayer.h"
#include "link/MonitoredLinkBase.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "platform/Socket.h"
#include "routing/QueueMessage.h"
#include "runtime/Reactor.h"
#include "runtime/TimerService.h"
#include "runtime/WorkerThread.h"
#include "serialization/Reporter.h"

namespace OrvStack {

class HandleTraceCallback;
class MonitoredLinkBase;

class IpClientImpl : public LinkLayerImpl, public LinkCallback, public ReceiveParking {
public:
    // How long a link reads nothing before its thread goes (0: never), for every link made
    // from then on; a knob for tests and benchmarks.
    static constexpr uint32_t kIdleParkMs = 500;
    static void SetIdleParkMs(uint32_t ms);
    static uint32_t IdleParkMs();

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

    // ReceiveParking: on the client thread, from inside its link's loop.
    bool Park(platform::SocketHandle socket) override;
    // Whether the client thread is gone while its link stays up (for tests).
    bool IsParked();

protected:
    // name ("TcpIpClient", "UdpIpClient") names the thread and heads the construction
    // errors; function names the thread method in reports. Throws when the events cannot
    // be made or the socket library cannot start.
    IpClientImpl(const char* name, const char* function, HandleTraceCallback* traceHandler, NetworkQueuePtr network);

    // The client thread's body: RunPasses with the derived class's pass.
    virtual uint32_t ThreadMethod() = 0;

    // The thread method's loop: runs pass while the run flag is set; what a pass throws is
    // reported and the next pass comes after 100 ms. A pass that returns true has parked
    // its link: the thread ends, and the next thread's first pass goes on with that link.
    uint32_t RunPasses(const std::function<bool()>& pass);
    // A new socket for the next link, or none: then the failure was reported as a failed
    // pass (the console line consolePrefix + the error text, if given, and the exception
    // report of failure) and the thread has waited out a pause that doubles from
    // kSocketPauseFirstMs up to kSocketPauseMaxMs while sockets cannot be had (descriptors
    // run out), so that a starved process is not flooded with reports. Client thread only.
    platform::SocketHandle NewSocket(platform::AddressFamily family, platform::SocketType type,
                                     const char* consolePrefix, const char* failure);
    // The kind of socket a pass takes: Activate takes the first one itself, so that an
    // activation without a socket to be had fails at once instead of after its whole wait.
    virtual platform::AddressFamily SocketFamily() const = 0;
    virtual platform::SocketType SocketKind() const = 0;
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
    // link ends or Deactivate closes it (false), or the link parks (true). Not at all when
    // the client is stopping already. resume goes on with a link that parked.
    bool RunLink(MonitoredLinkBase& link, bool resume);
    // A pass's run of its link (RunLink), then what follows the link's end (EndPass), or,
    // when something escapes, the link dropped (DropLink) before it goes on up. True when
    // the link parked.
    bool RunPassLink(MonitoredLinkBase& link, bool resume);
    virtual void EndPass() = 0;
    virtual void DropLink() = 0;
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
    // Input on a parked link's socket: the client thread comes back for it.
    static void OnParkedInput(void* self);
    void Resume();
    // Takes a parked link over from the reactor (for Deactivate); true when there was one.
    bool TakeParked();

    const char* const m_function;
    const Reporter m_reporter;
    NetworkQueuePtr m_link_queue;  // under m_lock
    std::atomic<uint8_t> m_run{0};
    LinkCallback* m_client = nullptr;             // under m_lock
    uint8_t m_first_up = 1;                       // under m_lock
    MonitoredLinkBase* m_running_link = nullptr;  // under m_lock: the link whose loop the client thread runs
    uint32_t m_socket_pause = 0;                  // client thread only: while sockets cannot be had
    // Taken by Activate for the first pass (whose NewSocket hands it out), then none.
    platform::SocketHandle m_first_socket = platform::kInvalidSocket;
    // Parking. m_park_lock orders a resume against Deactivate; a resume starts the thread
    // only while the run flag is set.
    platform::CriticalSection m_park_lock;
    bool m_parked = false;        // under m_park_lock: the link waits in the reactor, no thread runs
    uint32_t m_resume_pause = 0;  // under m_park_lock: while no thread could be had
    std::atomic<bool> m_resuming{false};  // the next thread goes on with the parked link
    std::unique_ptr<runtime::ReadyWatch> m_watch;
    std::unique_ptr<runtime::TimerEntry> m_resume_retry;
    // Its stop event is the one Deactivate sets. Last: destroyed once the thread is joined.
    runtime::WorkerThread m_thread;
};

}  // namespace OrvStack
