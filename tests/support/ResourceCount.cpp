#include "support/ResourceCount.h"

#include <filesystem>
#include <system_error>

namespace testsupport {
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

int countThreads() {
    return countEntries("/proc/self/task");
}

int countOpenDescriptors() {
    // The iterator's own descriptor is counted too, the same in every call.
    return countEntries("/proc/self/fd");
}

}  // namespace testsupport
