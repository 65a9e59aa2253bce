#pragma once
// A hint to the processor inside a short busy loop (x86 "pause"); nothing elsewhere.
#include "platform/Threads.h"

namespace platform::common {

inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

// About a microsecond of tries on a current x86 core.
constexpr int kBriefTries = 32;

// Spinning waits for another thread to let go; on a single processor that thread cannot
// run meanwhile, so the spin only delays the wait that follows. Looked at once per process.
inline bool spinningHelps() {
    static const bool helps = usableProcessorCount() > 1;
    return helps;
}

inline int briefTries() { return spinningHelps() ? kBriefTries : 0; }

}  // namespace platform::common
