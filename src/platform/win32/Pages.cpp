/*
 * Maps committed, zero-filled memory with VirtualAlloc; releasing frees a whole reservation, so
 * its size goes unused.
 */
#include "platform/Pages.h"

#include "platform/win32/WinApi.h"

namespace platform {

void* allocatePages(size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void releasePages(void* pages, size_t) {
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace platform
