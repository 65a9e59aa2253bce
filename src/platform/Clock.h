#pragma once
// Time: the 32-bit millisecond tick count (wraps after about 49.7 days; compare modulo
// 2^32) and a high-resolution counter.
#include <cstdint>

namespace platform {

uint32_t tickCount();
uint64_t performanceCounter();
uint64_t performanceFrequency();  // counts per second

// Tests move the tick count near the wrap with this; it adds to every later tickCount().
void setTickOffsetForTesting(uint32_t offset);

}  // namespace platform
