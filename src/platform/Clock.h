#pragma once
// Time: the 32-bit millisecond tick count (wraps after about 49.7 days; compare modulo
// 2^32) and a high-resolution counter.
#include <cstdint>

namespace platform {

uint32_t tickCount();
// The tick count at the system timer's resolution (a few milliseconds; Windows' own tick
// count has no finer one), far cheaper to read: for watches on a path run per packet whose
// thresholds are much longer than that.
uint32_t coarseTickCount();
uint64_t performanceCounter();
uint64_t performanceFrequency();  // counts per second

// Tests move the tick count near the wrap with this; it adds to every later tickCount().
void setTickOffsetForTesting(uint32_t offset);

}  // namespace platform
