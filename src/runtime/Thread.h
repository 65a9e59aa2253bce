#pragma once
// The design's base for a worker that owns one operating-system thread. A derived class
// overrides ThreadMethod; owners make it return and then call Join before they destroy
// or restart the object (the destructor does not join). Kept for ThreadImpl, the
// callback-driven thread of the radio's carrier-detect monitor, which the design builds on
// it; the rest of the stack runs its threads through runtime::WorkerThread.
#include <cstdint>
#include <string>

#include "platform/OwnedHandle.h"
#include "runtime/WorkerThread.h"

class Thread {
public:
    static constexpr uint32_t kAlreadyExists = runtime::WorkerThread::kAlreadyExists;
    static constexpr uint32_t kOutOfMemory = runtime::WorkerThread::kOutOfMemory;

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 5010 when a thread exists (running or ended but not joined), 14 when it could not
    // be created, else the result of resuming it (1, or 0xFFFFFFFF if that failed).
    uint32_t Start();
    // Waits for the thread and forgets it. On the worker thread itself it does nothing.
    void Join();

    static uint32_t ThreadProxy(Thread* thread);

    platform::Handle GetHandle() const { return m_handle.get(); }
    uint32_t GetThreadId() const { return m_thread_id; }
    const std::string& GetName() const { return m_name; }

protected:
    virtual uint32_t ThreadMethod() = 0;

    bool HasThread() const { return static_cast<bool>(m_handle); }
    // Closes the handle and forgets the thread without waiting (the thread itself, which
    // nobody can join, when its object is going away under it).
    void Forget();

    platform::OwnedHandle m_handle;
    uint32_t m_thread_id = 0;
    std::string m_name;
};

// Names a thread for an attached debugger; returns normally with or without one.
void SetThreadName(uint32_t threadId, const char* name);
