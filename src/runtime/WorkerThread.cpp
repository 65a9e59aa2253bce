#include "runtime/WorkerThread.h"

#include <exception>
#include <utility>

#include "platform/Waitable.h"
#include "runtime/TextFormat.h"

namespace runtime {

WorkerThread::WorkerThread(std::string name, platform::ThreadPriority priority, Naming naming,
                           const std::string& failureText)
    : m_name(std::move(name)),
      m_priority(priority),
      m_naming(naming),
      m_stop_event(platform::EventReset::Manual, false,
                   failureText.empty() ? m_name + " CreateEvent() failed." : failureText) {}

WorkerThread::~WorkerThread() {
    // Destroyed by its own body: nothing to wait for, nothing wrong.
    Detach();
    if (m_handle) ConsoleLine(L"%S, thread was not stopped before its owner went (TID: %d).\r\n", m_name, m_id.load());
    // Closing does not stop a thread that still runs; the owner broke the rule above.
}

bool WorkerThread::Start(std::function<void()> body) {
    if (m_handle) return false;
    m_stop_event.Reset();
    m_body = std::move(body);
    uint32_t id = 0;
    platform::OwnedHandle thread(platform::createSuspendedThread(&WorkerThread::Entry, this, &id));
    if (!thread) {
        m_body = nullptr;
        return false;
    }
    m_id.store(id);
    if (m_priority != platform::ThreadPriority::Normal) platform::setThreadPriority(thread.get(), m_priority);
    // In place before the thread runs: a body that stops its own worker reads it.
    m_handle = std::move(thread);
    if (platform::resumeThread(m_handle.get()) == platform::kWaitFailed) {
        m_handle.reset();  // never ran; closing the handle ends it
        m_id.store(0);
        m_body = nullptr;
        return false;
    }
    return true;
}

void WorkerThread::Stop() {
    m_stop_event.Set();
    Join();
}

void WorkerThread::Join() {
    // The thread itself returns before it looks at anything else.
    if (IsCurrent() || !m_handle) return;
    platform::waitOne(m_handle.get(), platform::kInfinite);
    m_handle.reset();
    m_id.store(0);
}

void WorkerThread::Detach() {
    if (!IsCurrent()) return;
    // Closing the handle lets the running thread go on and clean up after itself.
    m_handle.reset();
    m_id.store(0);
}

platform::OwnedHandle WorkerThread::HandOver() {
    if (!IsCurrent()) return platform::OwnedHandle();
    m_id.store(0);
    return std::move(m_handle);
}

bool WorkerThread::IsCurrent() const {
    const uint32_t id = m_id.load();
    return id != 0 && id == platform::currentThreadId();
}

uint32_t WorkerThread::Entry(void* self) {
    WorkerThread* worker = static_cast<WorkerThread*>(self);
    if (worker->m_naming == Naming::Debugger)
        platform::nameThreadForDebugger(platform::currentThreadId(), worker->m_name.c_str());
    // The body may destroy the owner: what the thread needs afterwards is its own, taken
    // without allocating (nothing may throw out here).
    const std::function<void()> body = std::exchange(worker->m_body, nullptr);
    char name[64] = {};
    worker->m_name.copy(name, sizeof name - 1);
    const uint32_t id = worker->m_id.load();
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        ConsoleLine(L"%S(%0x08x), Unhandled Exception, %S!\r\n", name, id, e.what());
    } catch (...) {
        ConsoleLine(L"%S(%0x08x), Unhandled Exception!\r\n", name, id);
    }
    return 1;
}

}  // namespace runtime
