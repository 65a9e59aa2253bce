#pragma once
// One spelling per serial port for the names that tell ports apart: the process's shared
// radio link registry and the machine-wide connection index. COM3 and com3, COM10 and
// \\.\COM10 are the same port; the host's own spelling is still what gets opened.
#include <string>
#include <string_view>

namespace OrvStack {

// Drops a leading "\\.\" device prefix and folds ASCII letters to upper case.
std::wstring NormaliseComPortName(std::wstring_view name);
// The host's 16-bit units as a wide string (surrogate pairs joined where wchar_t is wider).
std::wstring WidenUnits(std::u16string_view units);

}  // namespace OrvStack
