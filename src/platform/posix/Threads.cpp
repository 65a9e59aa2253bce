// Threads on pthreads with Win32 habits: created suspended, a handle that is signalled
// when the thread ends, ids known before the thread runs.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Threads.h"
#include "platform/common/ThreadCreationFailures.h"
#include "platform/posix/WaitObject.h"

namespace platform {
namespace posix {
namespace {

std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;

uint32_t newThreadId() {
    uint32_t id;
    do {
        id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    return id;
}

// Nice values per priority. Raising needs privileges; without them the wish stays recorded.
int niceFor(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::Normal:
            return 0;
        case ThreadPriority::AboveNormal:
            return -2;
        case ThreadPriority::TimeCritical:
            return -10;
    }
    return 0;
}

class ThreadObject final : public WaitObject {
public:
    ThreadObject(ThreadEntry entry, void* argument)
        : WaitObject(ObjectKind::Thread), m_entry(entry), m_argument(argument), m_id(newThreadId()) {
        m_manual_reset = true;
    }

    static void* trampoline(void* self) {
        static_cast<ThreadObject*>(self)->run();
        return nullptr;
    }

    void run() {
        t_threadId = m_id;
        ThreadPriority priority;
        bool neverResumed;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_kernel_id = gettid();
            m_resumed.wait(lock, [this] { return m_suspend_count == 0 || m_never_resumed; });
            priority = m_priority;
            neverResumed = m_never_resumed;
        }
        if (neverResumed) {
            release();
            return;
        }
        if (priority != ThreadPriority::Normal)
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceFor(priority));
        uint32_t exitCode = m_entry(m_argument);
        {
            Wakeups wakeups;  // destroyed after the lock below
            std::lock_guard<std::mutex> lock(m_mutex);
            m_exit_code = exitCode;
            m_signalled.store(true);
            wakeWaitersLocked(wakeups, kWakeAll);
        }
        release();  // the running thread's own reference
    }

    ThreadEntry m_entry;
    void* m_argument;
    uint32_t m_id;
    pthread_t m_thread{};
    std::condition_variable m_resumed;
    uint32_t m_suspend_count = 1;
    bool m_never_resumed = false;  // the handle was closed before any resume
    pid_t m_kernel_id = 0;
    ThreadPriority m_priority = ThreadPriority::Normal;
    uint32_t m_exit_code = 0;
};

ThreadObject* threadOf(Handle handle) {
    WaitObject* object = WaitObject::fromHandle(handle);
    return object != nullptr && object->kind() == ObjectKind::Thread ? static_cast<ThreadObject*>(object) : nullptr;
}

}  // namespace

void closeThreadHandle(WaitObject* object) {
    auto* thread = static_cast<ThreadObject*>(object);
    bool finished;
    {
        std::lock_guard<std::mutex> lock(thread->m_mutex);
        finished = thread->m_signalled;
        // Nobody can resume it any more: let it end without running its entry, instead of
        // leaving a blocked thread behind for the life of the process.
        if (thread->m_suspend_count > 0) {
            thread->m_never_resumed = true;
            thread->m_resumed.notify_one();
            finished = true;
        }
    }
    // A finished thread is only a few instructions from its end: join it so that none
    // lingers. A running one goes on by itself, as a Win32 thread does.
    if (finished) {
        pthread_join(thread->m_thread, nullptr);
    } else {
        pthread_detach(thread->m_thread);
    }
    thread->release();
}

}  // namespace posix

Handle createSuspendedThread(ThreadEntry entry, void* argument, uint32_t* threadId) {
    if (entry == nullptr) return nullptr;
    if (common::takeThreadCreationFailure()) return nullptr;
    auto* thread = new posix::ThreadObject(entry, argument);
    thread->addRef();  // one for the handle, one for the running thread
    if (pthread_create(&thread->m_thread, nullptr, &posix::ThreadObject::trampoline, thread) != 0) {
        delete thread;
        return nullptr;
    }
    // Still before the entry runs: the thread waits for resumeThread.
    if (threadId != nullptr) *threadId = thread->m_id;
    return thread->handle();
}

uint32_t resumeThread(Handle handle) {
    posix::ThreadObject* thread = posix::threadOf(handle);
    if (thread == nullptr) return kWaitFailed;
    std::lock_guard<std::mutex> lock(thread->m_mutex);
    const uint32_t previous = thread->m_suspend_count;
    if (previous > 0 && --thread->m_suspend_count == 0) thread->m_resumed.notify_one();
    return previous;
}

bool setThreadPriority(Handle handle, ThreadPriority priority) {
    posix::ThreadObject* thread = posix::threadOf(handle);
    if (thread == nullptr) return false;
    std::lock_guard<std::mutex> lock(thread->m_mutex);
    thread->m_priority = priority;
    // While it has not ended, its kernel id is still its own; a suspended thread picks the
    // priority up when resumed.
    if (!thread->m_signalled && thread->m_suspend_count == 0 && thread->m_kernel_id != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(thread->m_kernel_id), posix::niceFor(priority));
    return true;
}

bool getThreadExitCode(Handle handle, uint32_t* exitCode) {
    posix::ThreadObject* thread = posix::threadOf(handle);
    if (thread == nullptr || exitCode == nullptr) return false;
    std::lock_guard<std::mutex> lock(thread->m_mutex);
    if (!thread->m_signalled) return false;
    *exitCode = thread->m_exit_code;
    return true;
}

uint32_t currentThreadId() {
    if (posix::t_threadId == 0) posix::t_threadId = posix::newThreadId();
    return posix::t_threadId;
}

void nameThreadForDebugger(uint32_t threadId, const char* name) {
    if (name == nullptr) return;
    // Like the Win32 convention, -1 names the caller. Other threads name themselves.
    if (threadId != 0xFFFFFFFFu && threadId != currentThreadId()) return;
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

void sleepMs(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

uint32_t usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<uint32_t>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

}  // namespace platform
