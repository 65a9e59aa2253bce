#include "routing/NetworkQueue.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "platform/common/CpuRelax.h"
#include "routing/NetworkNode.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "serialization/StreamPositionKeeper.h"
#include "wire/FiHeader.h"
#include "wire/OrvHeader.h"
#include "wire/RouterMessage.h"

namespace OrvStack {

namespace {

std::atomic<uint32_t> g_queueCounter{0};

constexpr const char* kSend = "OrvStack::NetworkQueue::Send";
constexpr const char* kEnqueueCommand = "OrvStack::NetworkQueue::EnqueueCommand";
constexpr const char* kDisable = "OrvStack::NetworkQueue::Disable";
constexpr const char* kThreadMethod = "OrvStack::NetworkQueue::ThreadMethod";
constexpr const char* kDispatch = "OrvStack::NetworkQueue::MyDispatchMessage";

thread_local NetworkQueue::WakeBatch* t_wakeBatch = nullptr;

uint32_t AddressOf(const void* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

// Purge keeps a message while it has not expired and is not older than maxAge.
struct PurgeLimits {
    uint32_t now;
    uint32_t maxAge;
};

bool IsWakeUp(const QueueMessage& message) {
    return message.type == QueueMessage::kTypeCommand && message.id == QueueMessage::kCommandWakeUp;
}

bool IsRun(const QueueMessage& message) {
    return message.type == QueueMessage::kTypeCommand && message.id == QueueMessage::kCommandRun;
}

bool KeepOnPurge(const QueueMessage& message, const PurgeLimits& limits) {
    // The wake-up that Disable leaves for the queue thread must survive: a neighbour may
    // purge this queue (when it registers) just after Disable, and the thread would then
    // sleep on an empty FIFO while Disable waits for it to end.
    if (IsWakeUp(message)) return true;
    // Each posted task waits for its own run command; one purged would leave the tasks
    // behind it one command late.
    if (IsRun(message)) return true;
    if (limits.now == 0 && limits.maxAge == 0) return false;  // "clear everything"
    if (message.IsExpired(limits.now)) return false;
    if (limits.maxAge == QueueMessage::kNever) return true;
    return static_cast<int32_t>(message.created + limits.maxAge - limits.now) >= 0;
}

}  // namespace

NetworkQueue::NetworkQueue(const wchar_t* ownerName, NetworkNode* node, bool queued, HandleTraceCallback* traceHandler,
                           uint8_t priorityType)
    : m_owner_name(ownerName != nullptr ? ownerName : L"UNKNOWN"),
      m_queued(queued),
      m_node(node),
      m_trace_handler(traceHandler),
      m_queue_id(++g_queueCounter),
      m_priority_type(priorityType),
      // Reports are cut like a 255-byte buffer would cut them.
      m_reporter("OrvStack::NetworkQueue::", 254, Reporter::Echo::ReportLine, Reporter::Ask::CatchReport),
      m_thread("NetworkQueue-Proc") {
    if (node == nullptr) throw std::runtime_error("NetworkQueue::NetworkQueue() node is NULL.\n");
}

NetworkQueue::~NetworkQueue() {
    if (IsEnabled()) {
        runtime::ConsoleLine(runtime::kWithTickCount,
                             "NetworkQueue::~NetworkQueue() WARNING - queue is not disabled (%s).\n", m_owner_name);
    }
    if (OnOwnThread()) ReleaseFromOwnThread();
    // Before anything it looks at goes (its callback never waits for the control lock).
    // Cancelled first: the callback reaches the entry through the pointer reset clears.
    if (m_thread_timer) m_thread_timer->Cancel();
    m_thread_timer.reset();
    Disable();
}

void NetworkQueue::Enable(bool threadOnDemand) {
    CLock lock(&m_control_lock);
    // A thread that stopped after a Disable from inside a handler was not joined then.
    if (m_enabled.load() <= 0 && !OnOwnThread()) m_thread.Join();
    if (!m_thread.HasThread()) m_thread_running.store(false);
    if (++m_enabled >= 2) {
        runtime::ConsoleLine(L"%s, This is not right ... not right at all, thread already started!!!(0x%08x = %s)!\r\n",
                             L"OrvStack::NetworkQueue::Enable", AddressOf(this), m_owner_name);
        return;
    }
    m_idle_exit = threadOnDemand;
    m_start_retry_ms = 0;
    if (threadOnDemand && m_queued && !m_thread_timer) {
        // Without the shared timer (its thread could not be started) a failed start is
        // tried again only by the next message.
        try {
            m_thread_timer = std::make_unique<runtime::TimerEntry>([this] { LookAfterThread(); });
        } catch (const std::exception&) {}
    }
    // On demand the thread starts with the first message queued: a queue that the direct
    // path serves all the time (a link whose socket always takes the frames) never needs it.
    if (!threadOnDemand) EnsureThreadLocked();
}

void NetworkQueue::EnsureThread() {
    if (m_thread_running.load()) return;
    if (runtime::OnTimerThread()) {
        // The timer thread never waits (a Disable holds the lock while it joins a thread
        // that may be inside a host callback): the retry entry comes back for the message.
        CCritLock lock(&m_control_lock);
        if (lock.TryLock())
            EnsureThreadLocked();
        else if (m_thread_timer)
            m_thread_timer->ScheduleIn(kFirstStartRetryMs);
        return;
    }
    CLock lock(&m_control_lock);
    EnsureThreadLocked();
}

void NetworkQueue::EnsureThreadLocked() {
    if (!IsEnabled() || m_thread_running.load()) return;
    if (!m_thread.HasThread() && !StartThreadLocked()) {
        NoteStartFailureLocked();
        return;
    }
    m_thread_running.store(true);
}

void NetworkQueue::CloseLeftThreadLocked(bool wait) {
    if (!m_left_thread) return;
    if (!wait && platform::waitOne(m_left_thread.get(), 0) != platform::kWaitObject0) return;
    if (wait) platform::waitOne(m_left_thread.get(), platform::kInfinite);
    m_left_thread.reset();
}

bool NetworkQueue::StartThreadLocked() {
    CloseLeftThreadLocked(true);  // a few instructions from its end
    if (!m_thread.Start([this] { ThreadMethod(); })) return false;
    m_thread_starts.fetch_add(1);
    m_start_retry_ms = 0;
    if (m_idle_exit.load() && m_thread_timer) {
        m_leave_asked.store(false);
        m_thread_work_seen = m_thread_work.load();
        m_thread_timer->ScheduleIn(m_idle_ms.load());
    }
    return true;
}

bool NetworkQueue::StartThreadNow() {
    if (!m_queued) return false;
    CLock lock(&m_control_lock);
    if (!IsEnabled()) return false;
    if (m_thread_running.load()) return true;
    // A failure here is the caller's to report.
    if (!m_thread.HasThread() && !StartThreadLocked()) return false;
    m_thread_running.store(true);
    return true;
}

void NetworkQueue::NoteStartFailureLocked() {
    // Every message tries again; only a new back-off reports, so a connection that cannot
    // get its thread writes a line now and then, not one per package.
    const uint32_t now = platform::tickCount();
    if (m_start_retry_ms != 0 && static_cast<int32_t>(now - m_start_retry_due) < 0) return;
    m_start_retry_ms = m_start_retry_ms == 0 ? kFirstStartRetryMs : std::min(2 * m_start_retry_ms, kLastStartRetryMs);
    m_start_retry_due = now + m_start_retry_ms;
    Report(runtime::FormatNarrow("Caught exception in %s: (QueueId: %d, owner: %S) %s; trying again in %u ms.", kSend,
                                 m_queue_id, m_owner_name, "CreateThread() failed", m_start_retry_ms),
           true);
    if (m_thread_timer) m_thread_timer->ScheduleIn(m_start_retry_ms);
}

void NetworkQueue::LookAfterThread() {
    // On the timer thread, which must not wait: a Disable or a start in progress holds the
    // lock for longer than a timer may take, so look again shortly.
    CCritLock lock(&m_control_lock);
    if (!lock.TryLock()) {
        m_thread_timer->ScheduleIn(kFirstStartRetryMs);
        return;
    }
    CloseLeftThreadLocked(false);
    // One that left and has not quite ended yet is looked at again shortly.
    if (m_left_thread) m_thread_timer->ScheduleIn(kFirstStartRetryMs);
    if (!IsEnabled()) return;
    if (!m_thread_running.load()) {
        // Only for messages left waiting: an empty queue needs no thread. A start
        // schedules the next look, a failure the next try.
        if (!m_normal.IsEmptyNow() || !m_priority.IsEmptyNow()) EnsureThreadLocked();
        return;
    }
    const uint32_t work = m_thread_work.load(std::memory_order_relaxed);
    const bool quiet = work == m_thread_work_seen;
    m_thread_work_seen = work;
    // Looked at again while it is there: it may not leave after all.
    m_thread_timer->ScheduleIn(m_idle_ms.load());
    if (!quiet) return;
    // Nothing taken since the last look: quiet, or inside one long handler (it then leaves
    // only if nothing has come by the time it returns). The wake is its cue, given after
    // the lock, which the woken thread tries at once (and would find held, under wine
    // nearly always).
    m_leave_asked.store(true);
    lock.Release();
    m_normal.Wake();
}

bool NetworkQueue::LeaveWhenIdle() {
    // Tried only: a Disable joins this thread under the lock. The loop then finds the queue
    // disabled; otherwise it waits another idle time.
    CCritLock lock(&m_control_lock);
    if (!lock.TryLock()) return false;
    // A disabled queue's thread leaves by the loop's own way, joined by Disable or Enable.
    if (!IsEnabled()) return false;
    // Marked first, looked at second, under the FIFOs' locks: a producer pushes under the
    // same lock and looks at the mark afterwards, so either the message is seen here or the
    // producer sees no thread and starts one (after this lock, which it needs for that).
    m_thread_running.store(false);
    if (m_normal.size() != 0 || m_priority.size() != 0) {
        m_thread_running.store(true);
        return false;
    }
    m_thread_token = nullptr;
    m_thread_destroyed = nullptr;
    // It touches nothing of the queue after this lock; its handle is closed once it has
    // ended (by the timer's next look, the next start or Disable).
    CloseLeftThreadLocked(true);
    m_left_thread = m_thread.HandOver();
    return true;
}

void NetworkQueue::DispatchToken::Take() {
    m_mutex.lock();
    m_owner.store(platform::currentThreadId());
}

bool NetworkQueue::DispatchToken::TryTake() {
    const uint32_t self = platform::currentThreadId();
    if (m_owner.load() == self || !m_mutex.try_lock()) return false;
    m_owner.store(self);
    return true;
}

void NetworkQueue::DispatchToken::Give() {
    m_owner.store(0);
    m_mutex.unlock();
}

bool NetworkQueue::DispatchToken::HeldByCaller() const {
    return m_owner.load() == platform::currentThreadId();
}

void NetworkQueue::Disable() {
    bool onOwnThread = false;
    {
        CLock lock(&m_control_lock);
        m_enabled.store(0);
        bool wakeQueued = false;
        try {
            m_normal.push(QueueMessage(0, QueueMessage::kNever, QueueMessage::kTypeCommand,
                                       QueueMessage::kCommandWakeUp, nullptr, nullptr),
                          false);
            wakeQueued = true;
        } catch (const std::exception& e) {
            ReportDisableFailure(e.what());
        }
        onOwnThread = OnOwnThread();
        if (!onOwnThread) {
            // Without the wake-up message (no memory for it) the FIFO's event wakes the
            // thread, again and again: a purge that empties the FIFO takes the event back.
            while (!wakeQueued && m_thread.HasThread()) {
                m_normal.Wake();
                if (platform::waitOne(m_thread.Handle(), kWakeAgainMs) != platform::kWaitTimeout) break;
            }
            m_thread.Join();
            m_thread_running.store(false);
        }
        CloseLeftThreadLocked(true);
    }
    // A Post that saw the queue still enabled has kept its task by now; later ones are
    // refused. So nothing posted outlives the Disable, not even from a handler's Disable.
    DropTasks();
    if (onOwnThread) return;
    // A sender on the direct path may still be inside the node; once it gives the token
    // back no other can start, as the queue is disabled. Not under the control lock: such
    // a sender may queue a command, which can start the thread under that lock.
    if (!m_dispatch.HeldByCaller()) {
        m_dispatch.Take();
        m_dispatch.Give();
    }
    // A caller reading the node's input leaves once that input closes (or within its
    // look-again slice when the node is being taken down).
    while (m_reading_waiters.load() != 0) platform::sleepMs(1);
    m_normal.Clear();
    m_priority.Clear();
}

void NetworkQueue::Send(TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout, uint32_t id) {
    // A package waits for room no longer than it may live: a held-back sender (a host
    // thread among them) gets its call back when its package would have expired anyway.
    const TopStreamPtr kept = data;
    if (!SendWithin(std::move(data), std::move(source), timeout, id, timeout))
        ReportSendException("Queue held back beyond the package's time-out", kept);
}

bool NetworkQueue::SendWithin(TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout, uint32_t id, uint32_t waitMs,
                              bool* tookDirect) {
    if (tookDirect != nullptr) *tookDirect = false;
    if (!data) {
        runtime::ConsoleLine(L"%s, owner: %s, top_stream==NULL\r\n", L"OrvStack::NetworkQueue::Send", m_owner_name);
        return true;
    }
    if (!IsEnabled()) {
        ReportInactive(kSend, source);
        return true;
    }
    if (!m_queued) {
        MyDispatchMessage(QueueMessage::kTypePackage, id, data, source);
        return true;
    }
    if (TryDirect(data, source, id)) {
        if (tookDirect != nullptr) *tookDirect = true;
        return true;
    }
    try {
        if (!EnqueueMessage(QueueMessage(0, timeout, QueueMessage::kTypePackage, id, data, std::move(source)), waitMs))
            return false;
        EnsureThread();
    } catch (const std::exception& e) {
        ReportSendException(e.what(), data);
    }
    return true;
}

bool NetworkQueue::SendRunWithin(std::shared_ptr<PacketRun> run, NetworkQueuePtr source, uint32_t waitMs) {
    if (!run || run->Empty()) return true;
    if (!IsEnabled()) {
        ReportInactive(kSend, source);
        return true;
    }
    if (!m_queued) {
        for (uint32_t i = 0; i < run->Count(); ++i) m_node->ReceiveRunPacket(source, *run, i);
        return true;
    }
    TopStreamPtr data = std::move(run);
    try {
        if (!EnqueueMessage(QueueMessage(0, QueueMessage::kNever, QueueMessage::kTypeRun, 0, data, std::move(source)),
                            waitMs))
            return false;
        EnsureThread();
    } catch (const std::exception& e) {
        ReportSendException(e.what(), data);  // the first packet's headers
    }
    return true;
}

void NetworkQueue::EnqueueCommand(uint32_t id, TopStreamPtr data, NetworkQueuePtr source, uint32_t timeout) {
    if (!m_queued) {
        MyDispatchMessage(QueueMessage::kTypeCommand, id, data, source);
        return;
    }
    try {
        EnqueueMessage(QueueMessage(0, timeout, QueueMessage::kTypeCommand, id, std::move(data), std::move(source)));
        EnsureThread();
    } catch (const std::exception& e) {
        Report(runtime::FormatNarrow("Caught exception in %s: (QueueId: %d, owner: %S) %s. Dropping pkg and continue",
                                     kEnqueueCommand, m_queue_id, m_owner_name, e.what()),
               true);
    }
}

bool NetworkQueue::WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result) {
    if (!m_queued || !IsEnabled()) return false;
    m_reading_waiters.fetch_add(1);
    // Looked at again once counted: Disable clears the flag before it waits for the count.
    bool done = false;
    if (IsEnabled()) {
        try {
            done = m_node->WaitReading(event, deadline, result);
        } catch (...) {
            m_reading_waiters.fetch_sub(1);
            throw;
        }
    }
    m_reading_waiters.fetch_sub(1);
    return done;
}

bool NetworkQueue::Post(std::function<void()> task) {
    if (!task || !m_queued) return false;
    {
        // The task and its command go in under one lock, so that tasks run in the order
        // of their commands among the packages.
        CLock lock(&m_tasks_lock);
        if (!IsEnabled()) return false;
        m_tasks.push_back(std::move(task));
        try {
            EnqueueMessage(QueueMessage(0, QueueMessage::kNever, QueueMessage::kTypeCommand, QueueMessage::kCommandRun,
                                        nullptr, nullptr));
        } catch (const std::exception& e) {
            task = std::move(m_tasks.back());
            m_tasks.pop_back();
            Report(
                runtime::FormatNarrow("Caught exception in %s: (QueueId: %d, owner: %S) %s. Dropping pkg and continue",
                                      kEnqueueCommand, m_queue_id, m_owner_name, e.what()),
                true);
            return false;
        }
    }
    EnsureThread();
    return true;
}

void NetworkQueue::RunNextTask() {
    std::function<void()> task;
    {
        CLock lock(&m_tasks_lock);
        // None when Disable dropped them, or for a run command nobody posted.
        if (m_tasks.empty()) return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
}

void NetworkQueue::DropTasks() {
    // Destroyed outside the lock: what a task holds may be released with it. Without
    // memory for a second container they go under the lock.
    std::optional<std::deque<std::function<void()>>> dropped = EmptyDeque<std::function<void()>>();
    CLock lock(&m_tasks_lock);
    if (dropped)
        dropped->swap(m_tasks);
    else
        m_tasks.clear();
}

void NetworkQueue::ReportDisableFailure(const char* what) const noexcept {
    // Disable runs in destructors: a report that cannot be made is left out.
    try {
        Report(runtime::FormatNarrow("Caught exception in %s: (QueueId: %d, owner: %S) %s.", kDisable, m_queue_id,
                                     m_owner_name, what),
               true);
    } catch (...) {
    }
}

bool NetworkQueue::TryDirect(TopStreamPtr& data, const NetworkQueuePtr& source, uint32_t id) {
    // A direct sender on another thread holds the token for about one socket write: worth
    // waiting out, as long as nothing queues meanwhile, rather than handing the package to
    // the queue thread (which then has to be woken, and keeps later senders queueing).
    for (int tries = 0;; ++tries) {
        if (!m_normal.IsEmptyNow() || !m_priority.IsEmptyNow()) return false;
        if (m_dispatch.TryTake()) break;
        if (tries >= kDirectTries || !platform::common::spinningHelps() || m_dispatch.HeldByCaller()) return false;
        platform::common::relaxCpu();
    }
    bool taken = false;
    // Looked at again with the token: the queue thread pops only while it holds it, so
    // what is empty now stays empty of older messages.
    if (IsEnabled() && m_normal.IsEmptyNow() && m_priority.IsEmptyNow()) {
        try {
            taken = m_node->ReceiveDirect(source, data, id);
        } catch (const std::exception& e) {
            // As on the queue thread: reported and dropped.
            taken = true;
            Report(std::string("Caught exception in ") + kSend + ": " + e.what());
        } catch (...) {
            taken = true;
            Report(std::string("Caught unknown exception in ") + kSend);
        }
    }
    m_dispatch.Give();
    return taken;
}

bool NetworkQueue::EnqueueMessage(const QueueMessage& message, uint32_t waitMs) {
    // Only packages can qualify; commands always take the normal FIFO.
    CFifoEx<QueueMessage>& fifo = m_priority_type != 0 && message.type == QueueMessage::kTypePackage && message.data &&
                                          IsPriorityMessage(message, m_priority_type)
                                      ? m_priority
                                      : m_normal;
    // Commands (register, deregister, the wake-up) are never held back: a link going down
    // must be able to tell the layer above even while a handler there waits for it. The
    // queue's own thread, sending to itself from a handler, would wait for itself.
    if (message.type == QueueMessage::kTypeCommand || m_dispatch.HeldByCaller()) return fifo.push(message, false) != 0;
    WakeBatch* const batch = t_wakeBatch;
    if (fifo.push(message, false, waitMs, batch != nullptr) == 0) return false;
    if (batch != nullptr) batch->Add(this);
    return true;
}

NetworkQueue::WakeBatch::WakeBatch() : m_outer(t_wakeBatch) {
    t_wakeBatch = this;
}

NetworkQueue::WakeBatch::~WakeBatch() {
    Flush();
    t_wakeBatch = m_outer;
}

void NetworkQueue::WakeBatch::Flush() {
    const NetworkQueuePtr queue = std::move(m_queue);
    if (!queue) return;
    queue->m_normal.FlushBatchedWake();
    queue->m_priority.FlushBatchedWake();
}

void NetworkQueue::WakeBatch::Add(NetworkQueue* queue) {
    if (m_queue.get() == queue) return;
    Flush();  // one queue at a time
    m_queue = queue->weak_from_this().lock();
    if (m_queue) return;
    // Not shared (never so in the stack): no wake can be left in the batch.
    queue->m_normal.FlushBatchedWake();
    queue->m_priority.FlushBatchedWake();
}

bool NetworkQueue::IsPriorityMessage(const QueueMessage& message, uint32_t priorityType) {
    if (!message.data) return false;
    // The receiver finds the stream where the sender left it.
    StreamPositionKeeper keep(*message.data);
    message.data->SetPos(0);
    OrvProtocol::OrvHeader orv;
    orv.ParseBinaryStream(*message.data);
    if (orv.type != 0) return false;
    OrvProtocol::FiHeader fi;
    fi.ParseBinaryStream(*message.data);
    return fi.interfaceId == priorityType;
}

void NetworkQueue::Purge(uint32_t now, uint32_t maxAge) {
    // Purge(0, 0) clears everything but the wake-up (a register at tick 0 asks for it too).
    const PurgeLimits limits{now, maxAge};
    m_normal.RemoveIf(KeepOnPurge, limits);
    m_priority.RemoveIf(KeepOnPurge, limits);
}

uint32_t NetworkQueue::ThreadMethod() {
    // A thread on demand may well meet a Disable that came just after its message (a
    // link's deregister as the connection ends): only a thread started by Enable is odd.
    if (!IsEnabled() && !m_idle_exit.load()) {
        runtime::ConsoleLine(
            L"%s, WTH queue (in %s) is not enabled??"
            L"?!\r\n",
            L"OrvStack::NetworkQueue::ThreadMethod", m_owner_name);
    }

    bool destroyed = false;
    bool holdsToken = false;
    bool dispatched = false;  // since the thread last waited
    m_thread_token = &holdsToken;
    m_thread_destroyed = &destroyed;
    // Given back on every way out of one turn of the loop below, unless the handler
    // destroyed the queue (its destructor gave it back then).
    const auto giveToken = [&] {
        if (holdsToken && !destroyed) {
            holdsToken = false;
            m_dispatch.Give();
        }
    };

    const platform::Handle events[2] = {m_normal.GetEvent(), m_priority.GetEvent()};
    // Set before the thread was started, under the control lock, and kept while it runs.
    const bool onDemand = m_idle_exit.load();
    const bool timedIdle = onDemand && !m_thread_timer;
    for (;;) {
        if (!IsEnabled()) {
            m_thread_token = nullptr;
            m_thread_destroyed = nullptr;
            // Nobody works off what is left: producers held back must not wait for it.
            m_normal.ReleaseWaitingProducers(true);
            m_priority.ReleaseWaitingProducers(true);
            return 0;
        }
        // Between messages, as the one before may have brought a FIFO below its mark.
        m_normal.ReleaseWaitingProducers();
        m_priority.ReleaseWaitingProducers();

        try {
            // A backlog is worked off without waiting between its messages.
            if (m_priority.IsEmptyNow() && m_normal.IsEmptyNow()) {
                // Only after it had messages: the node is in use then, as during a dispatch
                // (an idle queue must not touch a node that may be going away).
                if (std::exchange(dispatched, false)) m_node->OnQueueIdle();
                const uint32_t result =
                    platform::waitAny(2, events, timedIdle ? m_idle_ms.load() : platform::kInfinite);
                if (result == platform::kWaitTimeout) {
                    if (LeaveWhenIdle()) return 0;
                    continue;
                }
                if (result != platform::kWaitObject0 && result != platform::kWaitObject0 + 1)
                    throw std::runtime_error("CFifo::pop() WaitForMultipleObjects() failed!");
                // The timer's wake of a quiet thread: leave unless something came meanwhile.
                if (onDemand && m_leave_asked.load(std::memory_order_relaxed) && m_leave_asked.exchange(false) &&
                    m_priority.IsEmptyNow() && m_normal.IsEmptyNow()) {
                    if (LeaveWhenIdle()) return 0;
                    continue;
                }
            }

            // The priority FIFO is always drained first.
            QueueMessage message;
            m_dispatch.Take();
            holdsToken = true;
            if (!m_priority.TryPop(message) && !m_normal.TryPop(message)) {  // emptied by a purge meanwhile
                giveToken();
                continue;
            }

            // Most messages never expire: no clock read for them.
            if (message.expires != QueueMessage::kNever && message.IsExpired(platform::tickCount())) {
                giveToken();
                Report(std::string(kThreadMethod) + ": Discard package ... to old!");
                continue;
            }
            dispatched = true;
            // One writer: a plain increment, read by the timer's look.
            if (onDemand)
                m_thread_work.store(m_thread_work.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (message.type == QueueMessage::kTypeRun)
                DispatchRun(message, destroyed);
            else
                MyDispatchMessage(message.type, message.id, message.data, message.source);
            if (destroyed) return 0;  // the handler released the last reference; nothing of ours is left
            giveToken();
            // The message goes after the token: releasing it may run a destructor that sends.
        } catch (const std::exception& e) {
            if (destroyed) return 0;
            giveToken();
            Report(std::string("Caught exception in ") + kThreadMethod + ": " + e.what());
        } catch (...) {
            if (destroyed) return 0;
            giveToken();
            Report(std::string("Caught unknown exception in ") + kThreadMethod);
        }
    }
}

void NetworkQueue::MyDispatchMessage(uint32_t type, uint32_t id, TopStreamPtr& data, const NetworkQueuePtr& source) {
    if (!IsEnabled()) {
        if (type != QueueMessage::kTypeCommand && id != QueueMessage::kCommandWakeUp) ReportInactive(kDispatch, source);
        return;
    }
    NetworkNode* const node = m_node;
    if (type == QueueMessage::kTypePackage) {
        if (data) {
            node->Receive(source, data, id);
        } else if (source && source->IsEnabled()) {
            source->Purge(platform::tickCount(), 0);
            node->Register(source);
        } else {
            node->Deregister(source);
        }
    } else if (type == QueueMessage::kTypeCommand) {
        if (id == QueueMessage::kCommandRegister) {
            if (source) source->Purge(platform::tickCount(), 0);
            node->Register(source);
        } else if (id == QueueMessage::kCommandDeregister) {
            node->Deregister(source);
        } else if (id == QueueMessage::kCommandFlush) {
            node->Flush();
        } else if (id == QueueMessage::kCommandRun) {
            RunNextTask();
        }
    } else {
        Report(runtime::FormatNarrow("%s: Got package with not processed queue message type: %u", kDispatch, type));
    }
}

void NetworkQueue::DispatchRun(const QueueMessage& message, const bool& destroyed) {
    PacketRun& run = static_cast<PacketRun&>(*message.data);
    for (uint32_t i = 0; i < run.Count(); ++i) {
        if (!IsEnabled()) {
            ReportInactive(kDispatch, message.source);
            return;
        }
        // One packet that fails is reported and dropped, as a queued package would be;
        // the rest of the run still goes.
        try {
            m_node->ReceiveRunPacket(message.source, run, i);
            if (destroyed) return;
        } catch (const std::exception& e) {
            if (destroyed) return;
            Report(std::string("Caught exception in ") + kThreadMethod + ": " + e.what());
        } catch (...) {
            if (destroyed) return;
            Report(std::string("Caught unknown exception in ") + kThreadMethod);
        }
    }
}

void NetworkQueue::Trace(const std::string& text, uint32_t level, bool exceptionReport) const {
    m_reporter.Report(m_trace_handler, text, level, exceptionReport ? 1 : 0, Reporter::Echo::None);
}

void NetworkQueue::Report(const std::string& text, bool exceptionReport) const {
    m_reporter.Report(m_trace_handler, m_reporter.Cut(text), kErrorLevel, exceptionReport ? 1 : 0);
}

void NetworkQueue::ReportInactive(const char* function, const NetworkQueuePtr& source) const {
    Report(runtime::FormatNarrow("%s, o:0x%08x (%S), inactive queue! discarding data from (%S)!\r\n", function,
                                 AddressOf(this), m_owner_name, source ? source->GetOwnerName().c_str() : L"NULL"));
}

void NetworkQueue::ReportSendException(const char* what, const TopStreamPtr& data) const {
    OrvProtocol::OrvHeader orv;
    OrvProtocol::FiHeader fi;
    OrvProtocol::RouterMessage router;
    enum class Detail { Fi, Router, None } detail = Detail::None;
    try {
        StreamPositionKeeper keep(*data);
        data->SetPos(0);
        orv.ParseBinaryStream(*data);
        if ((orv.type & 0x0F) == 0) {
            fi.ParseBinaryStream(*data);
            detail = Detail::Fi;
        } else if ((orv.type & 0x0F) == 1) {
            router.ParseBinaryStream(*data);
            detail = Detail::Router;
        }
    } catch (const std::exception&) {
        // Too short for its own headers: report what could be read.
        detail = Detail::None;
    }

    std::string text;
    switch (detail) {
        case Detail::Fi:
            text =
                runtime::FormatNarrow("%s Exception \"%s\" Q=%d:%S Type=%d To=%d Fr=%d Sz=%d ORV Id=%d mId=%d mTyp=%d",
                                      kSend, what, m_queue_id, m_owner_name, orv.type, orv.to, orv.from, orv.size,
                                      fi.interfaceId, fi.messageId, fi.messageType);
            break;
        case Detail::Router:
            text = runtime::FormatNarrow(
                "%s Exception \"%s\" Q=%d:%S Type=%d To=%d Fr=%d Sz=%d Route Id=%d ad=%d subad=%d", kSend, what,
                m_queue_id, m_owner_name, orv.type, orv.to, orv.from, orv.size, router.routeId, router.address,
                router.subAddress);
            break;
        case Detail::None:
            text =
                runtime::FormatNarrow("%s Exception \"%s\" Q=%d:%S Type=%d To=%d Fr=%d Sz=%d Dropping pkg and continue",
                                      kSend, what, m_queue_id, m_owner_name, orv.type, orv.to, orv.from, orv.size);
            break;
    }
    Report(text, true);
}

bool NetworkQueue::OnOwnThread() const {
    return m_thread.IsCurrent();
}

void NetworkQueue::ReleaseFromOwnThread() {
    // Destroyed by a handler on our own thread: the loop must neither keep the token of
    // this object nor touch it again once the handler returns.
    if (m_thread_token != nullptr && *m_thread_token) {
        *m_thread_token = false;
        m_dispatch.Give();
    }
    if (m_thread_destroyed != nullptr) *m_thread_destroyed = true;
    // Nobody can join this thread: it returns as soon as the handler does. Forgotten now,
    // so that the Disable that follows waits for direct senders and clears as from outside.
    m_thread.Detach();
}

}  // namespace OrvStack
