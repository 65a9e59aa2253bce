#pragma once
// Kernel-object handles and the wait results the stack tests for. The values are the
// Win32 ones on every platform, so code above this layer compares against one set.
#include <cstdint>

namespace platform {

// An event, a semaphore or a thread. Null means "no object"; like Win32, the stack
// also treats kInvalidHandle as "no thread".
using Handle = void*;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kMaximumWaitObjects = 64;

constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned0 = 0x00000080u;
constexpr uint32_t kWaitTimeout = 0x00000102u;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Closes any handle of this layer (event, semaphore, thread). Closing a thread handle
// does not stop the thread. Returns false for a null or unknown handle.
bool closeHandle(Handle handle);

}  // namespace platform
