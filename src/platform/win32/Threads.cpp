#include "platform/Threads.h"
#include "platform/common/ThreadCreationFailures.h"

#include <process.h>

#include <memory>
#include <new>

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

// The record the debugger reads from the thread-naming exception.
#pragma pack(push, 8)
struct ThreadNameInfo {
    DWORD type;  // must be 0x1000
    LPCSTR name;
    DWORD threadId;  // 0xFFFFFFFF: the calling thread
    DWORD flags;     // reserved, 0
};
#pragma pack(pop)

constexpr DWORD kSetThreadNameException = 0x406D1388;

// mingw-gcc has no __try/__except, so the exception is continued by a vectored handler
// installed around the raise. An attached debugger sees it first (first chance) and names
// the thread; without one the handler resumes execution at the raise, as an SEH filter
// returning EXCEPTION_CONTINUE_EXECUTION would.
LONG CALLBACK continueThreadNameException(EXCEPTION_POINTERS* info) {
    if (info != nullptr && info->ExceptionRecord != nullptr &&
        info->ExceptionRecord->ExceptionCode == kSetThreadNameException) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int win32Priority(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::AboveNormal:
            return THREAD_PRIORITY_ABOVE_NORMAL;
        case ThreadPriority::TimeCritical:
            return THREAD_PRIORITY_TIME_CRITICAL;
        case ThreadPriority::Normal:
            break;
    }
    return THREAD_PRIORITY_NORMAL;
}

// _beginthreadex calls a __stdcall function; our entries use the default convention,
// which differs from it on 32-bit Windows, so every thread starts here.
struct StartRecord {
    ThreadEntry entry;
    void* argument;
};

unsigned __stdcall startThread(void* record) {
    const StartRecord start = *static_cast<StartRecord*>(record);
    delete static_cast<StartRecord*>(record);
    return start.entry(start.argument);
}

}  // namespace

Handle createSuspendedThread(ThreadEntry entry, void* argument, uint32_t* threadId) {
    if (entry == nullptr) return nullptr;
    if (common::takeThreadCreationFailure()) return nullptr;
    std::unique_ptr<StartRecord> record(new (std::nothrow) StartRecord{entry, argument});
    if (!record) return nullptr;
    // _beginthreadex rather than CreateThread: the thread bodies use the C runtime.
    unsigned id = 0;
    uintptr_t thread = _beginthreadex(nullptr, 0, &startThread, record.get(), CREATE_SUSPENDED, &id);
    if (thread == 0) return nullptr;
    record.release();  // the thread owns it now
    if (threadId != nullptr) *threadId = id;
    return reinterpret_cast<Handle>(thread);
}

uint32_t resumeThread(Handle thread) {
    if (thread == nullptr || thread == kInvalidHandle) return kWaitFailed;
    return ResumeThread(thread);
}

bool setThreadPriority(Handle thread, ThreadPriority priority) {
    if (thread == nullptr || thread == kInvalidHandle) return false;
    return SetThreadPriority(thread, win32Priority(priority)) != FALSE;
}

bool getThreadExitCode(Handle thread, uint32_t* exitCode) {
    if (thread == nullptr || thread == kInvalidHandle || exitCode == nullptr) return false;
    // Asking the handle whether the thread has ended first means a thread that returns
    // 259 (STILL_ACTIVE) is not mistaken for a running one.
    if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (GetExitCodeThread(thread, &code) == FALSE) return false;
    *exitCode = code;
    return true;
}

uint32_t currentThreadId() {
    return GetCurrentThreadId();
}

void nameThreadForDebugger(uint32_t threadId, const char* name) {
    if (name == nullptr) return;
    ThreadNameInfo info{0x1000, name, threadId, 0};
    // Installed per call and removed again, so no handler outlives an unloaded DLL.
    PVOID handler = AddVectoredExceptionHandler(1, continueThreadNameException);
    if (handler == nullptr) return;  // without it nothing would be sure to continue the raise
    RaiseException(kSetThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
    RemoveVectoredExceptionHandler(handler);
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

uint32_t usableProcessorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        uint32_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace platform
