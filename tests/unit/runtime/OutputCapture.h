/*
 * Installs an output observer for its lifetime and stores each text with its channel under a
 * mutex, so other threads may write while a test reads copies.
 */
#pragma once
// Records every console and debugger line written while it lives.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Console.h"

class OutputCapture {
public:
    OutputCapture() {
        platform::setOutputObserver([this](platform::OutputChannel channel, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(channel, text);
        });
    }
    // The observer holds a pointer to this object, so it is removed here, before the mutex and the
    // list are destroyed.
    ~OutputCapture() { platform::setOutputObserver({}); }

    std::vector<std::string> Lines(platform::OutputChannel channel) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [c, text] : m_lines)
            if (c == channel) out.push_back(text);
        return out;
    }
    size_t Count(platform::OutputChannel channel, const std::string& text) const {
        size_t n = 0;
        // Counts exact matches of the whole text; each comparison adds 0 or 1.
        for (const auto& line : Lines(channel)) n += line == text;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<platform::OutputChannel, std::string>> m_lines;
};
