#pragma once
// Whole pages straight from the system, for buffers that an idle connection gives back:
// memory freed through the heap stays with the process, pages released here go back.
#include <cstddef>

namespace platform {

// size bytes of zeroed, readable and writable memory (rounded up to whole pages), or null.
void* allocatePages(size_t size);
// Gives back what allocatePages(size) returned (null: nothing).
void releasePages(void* pages, size_t size);

}  // namespace platform
