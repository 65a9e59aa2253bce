#include "runtime/Thread.h"

#include <exception>

#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/TextFormat.h"

namespace {

uint32_t threadEntry(void* argument) {
    return Thread::ThreadProxy(static_cast<Thread*>(argument));
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
    if (m_handle) {
        runtime::ConsoleLine(L"Thread was not joined before destructor called (TID: %d(0x%08x).\r\n", m_thread_id,
                             m_thread_id);
        // Nobody can join it any more; closing the handle (m_handle's destructor) does not
        // stop the thread.
    }
}

uint32_t Thread::Start() {
    if (m_handle) return kAlreadyExists;
    // Created suspended so that m_thread_id is stored before ThreadProxy reads it on the new
    // thread.
    m_handle.reset(platform::createSuspendedThread(&threadEntry, this, &m_thread_id));
    if (!m_handle) {
        m_thread_id = 0;
        return kOutOfMemory;
    }
    return platform::resumeThread(m_handle.get());
}

void Thread::Join() {
    // A thread waiting for its own end would never wake.
    if (platform::currentThreadId() == m_thread_id || !m_handle) return;
    platform::waitOne(m_handle.get(), platform::kInfinite);
    Forget();
}

void Thread::Forget() {
    m_handle.reset();
    m_thread_id = 0;
}

uint32_t Thread::ThreadProxy(Thread* thread) {
    if (!thread) return 0;
    const uint32_t threadId = thread->m_thread_id;
    // The name as it stood when the thread began: ThreadMethod may change it.
    std::string name;
    const bool named = !thread->m_name.empty();
    if (named) name = thread->m_name;
    try {
        thread->ThreadMethod();
        return 0;
    } catch (const std::exception& e) {
        if (named)
            runtime::ConsoleLine(L"%S(%0x08x), Unhandled Exception, %S!\r\n", name, threadId, e.what());
        else
            runtime::ConsoleLine(L"%s(%0x08x), Unhandled Exception, %S!\r\n", L"Thread::ThreadProxy", threadId,
                                 e.what());
    } catch (...) {
        if (named)
            runtime::ConsoleLine(L"%S(%0x08x), Unhandled Exception!\r\n", name, threadId);
        else
            runtime::ConsoleLine(L"%s(%0x08x), Unhandled Exception!\r\n", L"Thread::ThreadProxy", threadId);
    }
    return 1;
}

void SetThreadName(uint32_t threadId, const char* name) {
    platform::nameThreadForDebugger(threadId, name ? name : "");
}
