#pragma once
// Operating-system threads: created suspended, resumed, waitable through their handle
// (signalled when the thread ends).
#include <cstdint>

#include "platform/Handle.h"

namespace platform {

using ThreadEntry = uint32_t (*)(void* argument);

enum class ThreadPriority { Normal, AboveNormal, TimeCritical };

// Creates a suspended thread. The id is written before the thread can run. Returns null
// on failure (threadId then untouched).
Handle createSuspendedThread(ThreadEntry entry, void* argument, uint32_t* threadId);
// Returns the previous suspend count (1 for a fresh thread), kWaitFailed on failure.
uint32_t resumeThread(Handle thread);
// Where the platform cannot raise priorities for an ordinary user, this records the wish
// and still returns true.
bool setThreadPriority(Handle thread, ThreadPriority priority);
// False while the thread still runs or for a bad handle.
bool getThreadExitCode(Handle thread, uint32_t* exitCode);

// Nonzero id of the calling thread, unique in the process while the thread lives.
uint32_t currentThreadId();
// Names a thread for an attached debugger; returns normally with or without one.
void nameThreadForDebugger(uint32_t threadId, const char* name);
void sleepMs(uint32_t milliseconds);
// How many processors the process may run on now (its affinity), at least 1.
uint32_t usableProcessorCount();

// For tests only: the next count thread creations fail (createSuspendedThread returns
// null) as they do when the system has no room for another thread. 0 ends it.
void failThreadCreationsForTesting(uint32_t count);

}  // namespace platform
