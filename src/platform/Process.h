#pragma once
// Facts about this process and this computer.
#include <cstdint>
#include <string>

namespace platform {

uint32_t processId();
// Raises this process's limit of open descriptors to its hard limit (never past it); the
// limit now, or 0 where the platform has no such limit to raise.
uint64_t raiseOpenFileLimit();
// Full path of the host executable (GetModuleFileNameW(NULL) on Windows).
std::wstring hostExecutablePath();
// The computer's DNS host name; empty when it cannot be read. Learned at the first call
// and kept for the life of the process: on POSIX it asks the resolver for the canonical
// name, which may take as long as the resolver likes, so callers with a bound of their own
// must not be the first to ask.
std::string dnsHostName();
// The backend's lookup itself, asked each time; dnsHostName uses it unless a test says otherwise.
using HostNameLookup = std::string (*)();
std::string lookUpDnsHostName();
// Tests: learn the name with lookup from now on (null: the backend's); a name learned
// before is forgotten.
void setHostNameLookupForTesting(HostNameLookup lookup);

#ifdef _WIN32
// Tests: the kernel handles and the threads this process has open (-1 when unknown).
// Windows has no descriptor folder to count.
int handleCountForTesting();
int threadCountForTesting();
#endif

}  // namespace platform
