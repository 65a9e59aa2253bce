/*
 * Collects output lines through the platform's single observer slot, which the constructor fills
 * and the destructor empties. Writers append under the lock, and readers search or copy under the
 * same lock.
 */
#include "support/OutputCapture.h"

#include <chrono>

namespace testsupport {

OutputCapture::OutputCapture() {
    platform::setOutputObserver([this](platform::OutputChannel channel, const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(Line{channel, text});
        }
        // Notified after the lock is released, so a woken waiter does not block on it at once.
        m_changed.notify_all();
    });
}

OutputCapture::~OutputCapture() {
    platform::setOutputObserver({});
}

std::vector<OutputCapture::Line> OutputCapture::Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

// The caller must already hold m_lock, because the mutex is not recursive.
bool OutputCapture::containsLocked(const std::string& part) const {
    for (const auto& line : m_lines)
        if (line.text.find(part) != std::string::npos) return true;
    return false;
}

bool OutputCapture::Contains(const std::string& part) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return containsLocked(part);
}

bool OutputCapture::WaitFor(const std::string& part, unsigned timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is checked before sleeping, so a line captured earlier counts.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return containsLocked(part); });
}

void OutputCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

}  // namespace testsupport
