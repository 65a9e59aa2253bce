#pragma once
// What the benchmark process itself costs, read from /proc (Linux): resident memory and the
// number of threads; -1 where there is no /proc.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace benchsupport {

inline long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline int Threads() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

}  // namespace benchsupport
