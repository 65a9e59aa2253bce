#include "platform/Handle.h"

#include "platform/win32/WinApi.h"

namespace platform {

bool closeHandle(Handle handle) {
    // kInvalidHandle is also the current-process pseudo handle, which CloseHandle
    // accepts; it is never one of ours.
    if (handle == nullptr || handle == kInvalidHandle) return false;
    return CloseHandle(handle) != FALSE;
}

}  // namespace platform
