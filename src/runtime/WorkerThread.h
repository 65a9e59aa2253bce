#pragma once
// The owner of one worker thread: its name, priority, stop event and handle; the stack's
// threads run through one (all but ThreadImpl's, built on Thread). The thread is created
// suspended and runs its body after an explicit Start; Stop signals the stop event and
// joins. The owner stops it before its own destruction begins (a body runs owner code),
// which is why the destructor only checks, and then closes what is left.
//
// A body may also end its own owner (a handler dropping the last reference to the object
// that runs it): nobody can join the thread then, so the destructor (or Detach, for an
// owner that has more to do first) forgets it without waiting, and the thread ends as soon
// as the body returns, touching nothing of the owner on its way out.
//
// Threads: Start, Stop and Join from the owner's thread; StopEvent, IsStopRequested and
// IsCurrent from any thread, the body included. On the worker itself Stop only signals,
// Join returns at once, and Detach is the only place where it acts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/OwnedHandle.h"
#include "platform/Threads.h"

namespace runtime {

class WorkerThread {
public:
    // Unnamed threads keep whatever name the platform gives them; the name then only
    // heads this owner's own texts.
    enum class Naming { Debugger, None };

    // What an Activate reports for its thread's start (the Win32 codes its callers expect).
    static constexpr uint32_t kStarted = 1;           // the previous suspend count of a resumed thread
    static constexpr uint32_t kAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS
    static constexpr uint32_t kOutOfMemory = 14;      // ERROR_OUTOFMEMORY

    // failureText is what a failed stop event throws; empty: the name and " CreateEvent() failed.".
    explicit WorkerThread(std::string name, platform::ThreadPriority priority = platform::ThreadPriority::Normal,
                          Naming naming = Naming::Debugger, const std::string& failureText = std::string());
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Resets the stop event, creates the thread, names it and runs body on it. False when
    // a thread is still there (running or not yet joined) or none could be created.
    bool Start(std::function<void()> body);
    // Signals the stop event and waits for the thread; afterwards there is no thread.
    void Stop();
    // Waits for a thread that ends by itself, without signalling it.
    void Join();
    // Signals without waiting (for a body that has to be told from inside a callback).
    void RequestStop() { m_stop_event.Set(); }
    // On the worker itself: forgets the thread without waiting for it, for a body that is
    // destroying its owner; afterwards there is no thread. Elsewhere nothing (Join is the way).
    void Detach();
    // On the worker itself: hands its handle to whoever will wait for its end (a thread
    // that ends while its owner lives on, as a parked link's does); afterwards there is no
    // thread here and Start may make the next one. Elsewhere an empty handle.
    platform::OwnedHandle HandOver();

    bool HasThread() const { return static_cast<bool>(m_handle); }
    bool IsCurrent() const;
    bool IsStopRequested() const { return m_stop_event.IsSignalled(); }
    // Signalled when the thread has ended; null without a thread.
    platform::Handle Handle() const { return m_handle.get(); }
    platform::Handle StopEvent() const { return m_stop_event.handle(); }
    uint32_t Id() const { return m_id.load(); }
    const std::string& Name() const { return m_name; }

private:
    static uint32_t Entry(void* self);

    const std::string m_name;
    const platform::ThreadPriority m_priority;
    const Naming m_naming;
    platform::Event m_stop_event;
    std::function<void()> m_body;
    platform::OwnedHandle m_handle;
    std::atomic<uint32_t> m_id{0};
};

}  // namespace runtime
