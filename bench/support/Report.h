#pragma once
// What every benchmark prints for scripts/bench-all.sh: one line per figure,
//   figure<TAB>name<TAB>library<TAB>baseline<TAB>unit
// with "-" for a figure that has no baseline; the script gathers them into one table.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace benchsupport {

struct Stats {
    double median = 0, p99 = 0;
};

inline Stats Summarize(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

inline void Figure(const char* name, double library, double baseline, const char* unit) {
    std::printf("figure\t%s\t%.6g\t%.6g\t%s\n", name, library, baseline, unit);
    std::fflush(stdout);
}

inline void Figure(const char* name, double library, const char* unit) {
    std::printf("figure\t%s\t%.6g\t-\t%s\n", name, library, unit);
    std::fflush(stdout);
}

}  // namespace benchsupport
