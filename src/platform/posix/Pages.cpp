#include "platform/Pages.h"

#include <sys/mman.h>

namespace platform {

void* allocatePages(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void releasePages(void* pages, size_t size) {
    if (pages != nullptr) ::munmap(pages, size);
}

}  // namespace platform
