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

}  // namespace platform
