#pragma once
// Facts about this process and this computer.
#include <cstdint>
#include <string>

namespace platform {

uint32_t processId();
// Full path of the host executable (GetModuleFileNameW(NULL) on Windows).
std::wstring hostExecutablePath();
// The computer's DNS host name; empty when it cannot be read.
std::string dnsHostName();

#ifdef _WIN32
// Tests: the kernel handles and the threads this process has open (-1 when unknown).
// Windows has no descriptor folder to count.
int handleCountForTesting();
int threadCountForTesting();
#endif

}  // namespace platform
