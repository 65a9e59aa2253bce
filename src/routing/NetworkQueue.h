#pragma once
// The receive queue of one stack node. Any thread may put packages and commands in; the
// queue's own thread "NetworkQueue-Proc" hands them to the node one at a time; it starts
// with Enable, or on demand with the first message queued. An unqueued queue delivers on
// the sender's thread instead.
//
// Threads on demand: such a thread also ends once the queue has been quiet for an idle
// time, and the next message starts another. So the node's handlers run on one thread at
// a time and in order, but not always on the same one. The shared timer looks at the
// thread once per idle time and asks it to leave when it took no message since the last
// look, so the thread itself waits without a time-out (a timed wait costs every wake). A
// thread that cannot be created leaves the messages queued: the next message tries again,
// and so does the shared timer on a growing back-off, with one report per back-off.
//
// Direct path: a package sent while the queue is idle (nothing queued, nobody holding the
// dispatch token) is first offered to the node's ReceiveDirect on the sender's thread,
// which saves the hand-off to the queue thread. The queue thread takes the token before
// it pops and keeps it while the node handles the message, so a direct package never
// overtakes a queued one and the node still sees one package at a time.
//
// Tasks: Post hands a small function to the queue thread, which runs it in order with the
// packages and commands queued around it (for work that must not run on the poster's
// thread). The function is kept beside the FIFOs, so messages stay as small as they are.
//
// Threads: Send, EnqueueCommand and Post from any thread; Enable and Disable from the thread
// that activates or deactivates the owning layer (serialized by the control lock). The
// node's Receive, Register and Deregister run on the queue thread (or the sender's thread
// when unqueued). A node may send to other queues from inside its handlers, and may even
// drop the last reference to the queue that is delivering to it: the queue is then
// destroyed on its own thread, which leaves it alone afterwards (see m_thread_destroyed)
// and ends without being joined.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/CriticalSection.h"
#include "routing/CFifo.h"
#include "routing/QueueMessage.h"
#include "runtime/CLock.h"
#include "runtime/Deadline.h"
#include "runtime/TimerService.h"
#include "platform/OwnedHandle.h"
#include "runtime/WorkerThread.h"
#include "serialization/Reporter.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class HandleTraceCallback;
class NetworkNode;

class NetworkQueue : public std::enable_shared_from_this<NetworkQueue> {
public:
    // ownerName may be null ("UNKNOWN"); node must not be null.
    NetworkQueue(const wchar_t* ownerName, NetworkNode* node, bool queued, HandleTraceCallback* traceHandler,
                 uint8_t priorityType);
    ~NetworkQueue();

    NetworkQueue(const NetworkQueue&) = delete;
    NetworkQueue& operator=(const NetworkQueue&) = delete;

    // threadOnDemand: the queue thread starts with the first message queued, not here,
    // and ends when the queue has been quiet for a while (kThreadIdleMs).
    void Enable(bool threadOnDemand = false);
    void Disable();
    bool IsEnabled() const { return m_enabled.load() > 0; }
    const std::wstring& GetOwnerName() const { return m_owner_name; }
    uint32_t GetQueueId() const { return m_queue_id; }
    bool IsQueued() const { return m_queued; }
    // Starts the queue thread now even with nothing queued (on demand it then ends after its
    // idle time), for an owner that must know at once that one can be had. False, without a
    // report, when the queue is disabled or unqueued or no thread could be created.
    bool StartThreadNow();
    // How often the shared timer looks at a thread on demand: one that took no message
    // between two looks ends, so after 0.5 to 1 s of quiet. That is idle on any host's
    // scale, while a round trip or a burst of events keeps its thread; a new thread costs
    // about a tenth of a millisecond, at most once per such quiet while.
    static constexpr uint32_t kThreadIdleMs = 500;
    // Not for the stack: a shorter idle time for tests and benchmarks (from the next look).
    void SetThreadIdleMsForTesting(uint32_t idleMs) { m_idle_ms.store(idleMs); }

    // Gives a package to this queue; the timeout (ms, 0xFFFFFFFF = never) becomes its expiry
    // and id reaches the node's Receive unchanged.
    void Send(TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout, uint32_t id);
    // As Send, but a sender held back by an overflowed queue waits at most waitMs: false
    // then, with nothing added, so that the caller may look at its own state and try again.
    // With tookDirect: whether the node took the package on this thread (ReceiveDirect).
    bool SendWithin(TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout, uint32_t id, uint32_t waitMs,
                    bool* tookDirect = nullptr);
    // Queues the packages of a run as one item that never expires; the queue thread hands
    // them to the node one by one (NetworkNode::ReceiveRunPacket). They count one by one
    // against the FIFO's marks. As SendWithin: false, with nothing added, when the FIFO
    // held its producers back longer than waitMs. A run is never taken on the direct path.
    bool SendRunWithin(std::shared_ptr<PacketRun> run, NetworkQueuePtr source, uint32_t waitMs);
    void EnqueueCommand(uint32_t id, TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout);
    // The node's WaitReading, while the queue is enabled; Disable waits for such a wait
    // to end (the node ends it when its input closes).
    bool WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result);
    // Requests waiting for a response that comes through this queue's node, counted by
    // their senders for the whole wait (the node reads differently while others wait).
    void BeginResponseWait() { m_response_waiters.fetch_add(1); }
    void EndResponseWait() { m_response_waiters.fetch_sub(1); }
    uint32_t ResponseWaiters() const { return m_response_waiters.load(); }
    // Whether the calling thread is handing a message to this queue's node right now.
    bool DispatchingHere() const { return m_dispatch.HeldByCaller(); }
    // Whether any thread is, or is just letting go.
    bool Dispatching() const { return m_dispatch.Held(); }
    // Runs task on the queue thread after the messages queued before it. Never waits for
    // the consumer. False, keeping nothing, when the queue is disabled or unqueued (no
    // thread of its own). Tasks not run yet are dropped when the queue is disabled; an
    // exception from a task is reported like one from the node.
    bool Post(std::function<void()> task);

    // Keeps only messages that have not expired and (unless maxAge is 0xFFFFFFFF) are not
    // older than maxAge; Purge(0, 0) clears everything.
    void Purge(uint32_t now, uint32_t maxAge);

    static bool IsPriorityMessage(const QueueMessage& message, uint32_t priorityType);

    // Reports go to the console and, when it wants them, to the trace handler.
    void Trace(const std::string& text, uint32_t level, bool exceptionReport) const;

    // While one lives on a thread, the packages that thread queues wake the queue thread in
    // runs (CFifoEx::kWakeBatch) instead of at the first one: for a thread that hands on
    // many packages read at once. Its owner calls Flush before anything that may block or
    // take long (and its end flushes), so nothing waits longer than the run it is in.
    // Packages from other threads, and commands, wake as ever (and take the batched wake along).
    class WakeBatch {
    public:
        WakeBatch();
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;
        void Flush();

    private:
        friend class NetworkQueue;
        void Add(NetworkQueue* queue);
        WakeBatch* m_outer;
        NetworkQueuePtr m_queue;  // the queue whose consumer has not been woken yet
    };

    // Not for the stack: what tests and benchmarks look at.
    size_t GetQueuedCount() const { return m_normal.size() + m_priority.size(); }
    const CFifoEx<QueueMessage>& GetNormalFifo() const { return m_normal; }
    const CFifoEx<QueueMessage>& GetPriorityFifo() const { return m_priority; }
    uint32_t GetThreadId() const { return m_thread.Id(); }  // 0 without a thread
    // How many queue threads have been started (they change over time on demand).
    uint32_t GetThreadStarts() const { return m_thread_starts.load(); }
    // Whether the timer has asked a quiet thread to leave and it has not looked yet.
    bool IsThreadAskedToLeave() const { return m_leave_asked.load(); }

protected:
    // The queue thread's body.
    uint32_t ThreadMethod();
    // False, having added nothing, when the consumer held the FIFO back longer than waitMs.
    bool EnqueueMessage(const QueueMessage& message, uint32_t waitMs = QueueMessage::kNever);
    void MyDispatchMessage(uint32_t type, uint32_t id, TopStreamPtr& data, const NetworkQueuePtr& source);
    void ReportSendException(const char* what, const TopStreamPtr& data) const;
    // Hands a run's packets to the node in order, on the queue thread. Returns at once,
    // touching nothing of the queue, when a handler destroyed it (destroyed turns true).
    void DispatchRun(const QueueMessage& message, const bool& destroyed);

private:
    // Held by whoever hands a message to the node. Not recursive: a thread that sends to
    // this queue from inside its own dispatch queues the package.
    class DispatchToken {
    public:
        void Take();
        bool TryTake();
        void Give();
        bool HeldByCaller() const;
        bool Held() const { return m_owner.load() != 0; }

    private:
        std::mutex m_mutex;
        std::atomic<uint32_t> m_owner{0};
    };

    // Starts the queue thread if the queue is enabled and has none running.
    void EnsureThread();
    void EnsureThreadLocked();  // under m_control_lock
    // Under m_control_lock: starts the thread (and the timer's looks at it); false when
    // none could be created.
    bool StartThreadLocked();
    // Under m_control_lock: a failed start, reported and retried once per back-off.
    void NoteStartFailureLocked();
    // The shared timer's look at the thread: starts one for messages left waiting after a
    // failed start, or asks a quiet one to leave. Never waits for the control lock.
    void LookAfterThread();
    // On the queue thread on demand, once idle: true when it has given itself up (nothing
    // queued, and nothing can be stranded: a producer after this starts a new one).
    bool LeaveWhenIdle();
    std::atomic<uint32_t> m_reading_waiters{0};  // callers inside the node's WaitReading
    std::atomic<uint32_t> m_response_waiters{0};
    // Tries for the token held by another direct sender: some microseconds.
    static constexpr int kDirectTries = 256;
    // True when the node took the package on this thread.
    bool TryDirect(TopStreamPtr& data, const NetworkQueuePtr& source, uint32_t id);
    void Report(const std::string& text, bool exceptionReport = false) const;
    void ReportInactive(const char* function, const NetworkQueuePtr& source) const;
    bool OnOwnThread() const;
    void ReleaseFromOwnThread();
    void RunNextTask();
    void DropTasks();
    void ReportDisableFailure(const char* what) const noexcept;
    // How often Disable sets the FIFO's event again while it waits without a wake-up.
    static constexpr uint32_t kWakeAgainMs = 10;
    // The back-off after failed thread starts: doubles from the first to the last.
    static constexpr uint32_t kFirstStartRetryMs = 10;
    static constexpr uint32_t kLastStartRetryMs = 1000;

    std::wstring m_owner_name;
    CFifoEx<QueueMessage> m_normal;
    CFifoEx<QueueMessage> m_priority;
    platform::CriticalSection m_control_lock;
    std::atomic<int32_t> m_enabled{0};
    std::atomic<bool> m_thread_running{false};  // written under m_control_lock
    std::atomic<bool> m_idle_exit{false};       // written under m_control_lock: a thread on demand
    std::atomic<uint32_t> m_idle_ms{kThreadIdleMs};
    std::atomic<uint32_t> m_thread_work{0};  // messages taken, counted by the thread on demand
    uint32_t m_thread_work_seen = 0;         // under m_control_lock: at the timer's last look
    std::atomic<bool> m_leave_asked{false};  // by the timer, of a thread that took nothing since its last look
    std::atomic<uint32_t> m_thread_starts{0};
    uint32_t m_start_retry_ms = 0;   // under m_control_lock: the back-off, 0 while starts work
    uint32_t m_start_retry_due = 0;  // the tick at which this back-off ends
    const bool m_queued;
    NetworkNode* const m_node;
    HandleTraceCallback* const m_trace_handler;
    const uint32_t m_queue_id;
    const uint32_t m_priority_type;
    const Reporter m_reporter;
    DispatchToken m_dispatch;
    // One task per run command in the FIFOs. Taken before a FIFO's lock, never after one.
    platform::CriticalSection m_tasks_lock;
    std::deque<std::function<void()>> m_tasks;  // under m_tasks_lock

    // Set by the queue thread while it runs, so that a destructor running on that thread
    // (the last reference dropped inside a handler) can give the token back and tell the
    // loop not to touch the object again.
    bool* m_thread_token = nullptr;  // the queue thread holds the dispatch token
    bool* m_thread_destroyed = nullptr;
    // Made with the first Enable on demand (LookAfterThread); cancelled, and waited for, as
    // the queue goes. Without it (no timer thread to be had) the thread on demand waits
    // with its idle time as time-out, and failed starts are tried again by messages only.
    std::unique_ptr<runtime::TimerEntry> m_thread_timer;
    // A thread that left by itself (LeaveWhenIdle hands its handle over under the control
    // lock): closed, under that lock, once it has ended (the timer's next look), before the
    // next thread starts, or by Disable, so that no thread of the queue runs unwaited for,
    // and its stack goes back soon. Under m_control_lock.
    platform::OwnedHandle m_left_thread;
    // Closes m_left_thread once it has ended; all: waits for it (a few instructions).
    void CloseLeftThreadLocked(bool wait);
    // Started and joined under m_control_lock ("NetworkQueue-Proc"); on demand it also
    // leaves by itself (LeaveWhenIdle).
    runtime::WorkerThread m_thread;
};

}  // namespace OrvStack
