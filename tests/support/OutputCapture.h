#pragma once
// Captures every console and debugger line written during its lifetime (as UTF-8), in
// addition to the real output. One capture at a time.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Console.h"

namespace testsupport {

class OutputCapture {
public:
    struct Line {
        platform::OutputChannel channel;
        std::string text;
    };

    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::vector<Line> Lines() const;
    // True when some captured text contains part.
    bool Contains(const std::string& part) const;
    // Waits until some captured text contains part; false on time-out.
    bool WaitFor(const std::string& part, unsigned timeoutMs) const;
    void Clear();

private:
    bool containsLocked(const std::string& part) const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Line> m_lines;
};

}  // namespace testsupport
