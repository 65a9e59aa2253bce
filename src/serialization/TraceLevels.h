#pragma once
// The levels the stack's text traces carry, by which a host's filter chooses: errors and
// warnings at kErrorLevel and below, the links' state changes and transport notices at
// kNoticeLevel.
#include <cstdint>

namespace OrvStack {

inline constexpr uint32_t kWarningLevel = 1;
inline constexpr uint32_t kErrorLevel = 2;
inline constexpr uint32_t kNoticeLevel = 16;

}  // namespace OrvStack
