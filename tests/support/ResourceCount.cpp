#include "support/ResourceCount.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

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
    // A thread just joined can stay listed for a moment: the kernel lets the joiner go
    // before it takes the thread off the list. The lowest of a few looks counts only
    // threads that stay.
    int lowest = countEntries("/proc/self/task");
    for (int i = 0; i < 3 && lowest > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lowest = std::min(lowest, countEntries("/proc/self/task"));
    }
    return lowest;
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
