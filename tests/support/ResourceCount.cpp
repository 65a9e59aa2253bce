#include "support/ResourceCount.h"

#include <filesystem>
#include <system_error>

#include "platform/Process.h"

namespace testsupport {
#ifndef _WIN32
namespace {

int countEntries(const char* folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    return n;
}

}  // namespace
#endif

int countThreads() {
#ifdef _WIN32
    return platform::threadCountForTesting();
#else
    return countEntries("/proc/self/task");
#endif
}

int countOpenDescriptors() {
#ifdef _WIN32
    // Kernel handles stand for descriptors (sockets, events, threads, files).
    return platform::handleCountForTesting();
#else
    // The iterator's own descriptor is counted too, the same in every call.
    return countEntries("/proc/self/fd");
#endif
}

}  // namespace testsupport
