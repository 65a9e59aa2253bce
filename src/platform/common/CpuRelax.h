#pragma once
// A hint to the processor inside a short busy loop (x86 "pause"); nothing elsewhere.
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

}  // namespace platform::common
