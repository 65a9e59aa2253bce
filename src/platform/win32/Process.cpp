/*
 * Answers questions about the running process and its host straight from Win32. The functions keep
 * no state and do not depend on one another. Failure shows in the returned value: an empty string
 * or -1.
 */
#include "platform/Process.h"

#include <vector>

#include "platform/win32/WinApi.h"

#include <tlhelp32.h>

namespace platform {

uint32_t processId() {
    return GetCurrentProcessId();
}

uint64_t raiseOpenFileLimit() {
    return 0;  // sockets are handles here, bounded only by memory
}

std::wstring hostExecutablePath() {
    // Paths may pass MAX_PATH (long-path aware hosts, \\?\ prefixes); grow until it fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::wstring();
        // A truncated path returns the full buffer size, so only a smaller length proves that it
        // fitted.
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        // Doubling from 260 runs through 520 and 1040 up to 33280, the last size tried.
        if (buffer.size() >= 32768) return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

std::string lookUpDnsHostName() {
    DWORD size = 0;
    // Meant to fail: it only fetches the needed size.
    GetComputerNameExA(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::string();
    std::vector<char> buffer(size + 1);
    size = static_cast<DWORD>(buffer.size());
    if (GetComputerNameExA(ComputerNameDnsHostname, buffer.data(), &size) == FALSE) return std::string();
    // On success size no longer counts the terminator.
    return std::string(buffer.data(), size);
}

int handleCountForTesting() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) == FALSE) return -1;
    return static_cast<int>(count);
}

int threadCountForTesting() {
    // This snapshot holds the threads of the whole system, hence the owner check below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace platform
