#pragma once
// Reports of one link: asks the trace handler first, formats printf-style into a bounded
// buffer, optionally echoes the text to the console, and hands over a text trace whose
// kind is the level. A null handler makes the helper silent. The handler can be dropped
// while reports are under way (see SetHandler).
#include <cstdint>
#include <string>
#include <utility>

#include "platform/CriticalSection.h"
#include "serialization/Reporter.h"
#include "serialization/TraceLevels.h"

namespace OrvStack {

class HandleTraceCallback;

class TraceHelper {
public:
    static constexpr uint32_t kBufferSize = 2048;
    static constexpr uint16_t kLinkTraceId = 1003;
    static constexpr uint32_t kEchoConsole = 2;

    explicit TraceHelper(HandleTraceCallback* handler, std::string prefix = std::string())
        : m_reporter(std::move(prefix), kBufferSize - 1, Reporter::Echo::Wide, Reporter::Ask::LevelAsKind),
          m_handler(handler) {}
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

    template <class... Args>
    void Trace(uint16_t traceId, uint32_t level, uint32_t echo, const char* format, const Args&... args) {
        const uint32_t answer = m_reporter.Wanted(GetHandler(), level, 0, traceId);
        if (answer == 0) return;
        Deliver(answer, traceId, level, echo, m_reporter.Format(format, args...));
    }

    // A text formatted already, for a line that the console gets as well.
    void TraceText(uint16_t traceId, uint32_t level, uint32_t echo, const std::string& text) {
        const uint32_t answer = m_reporter.Wanted(GetHandler(), level, 0, traceId);
        if (answer != 0) Deliver(answer, traceId, level, echo, m_reporter.Cut(text));
    }

    // "OrvStack::<class>::" + method
    std::string Name(const char* method) const { return m_reporter.Name(method); }

    // Dropped when the link stops, so that nothing reaches a handler that may go away.
    void SetHandler(HandleTraceCallback* handler);
    HandleTraceCallback* GetHandler() const;

private:
    void Deliver(uint32_t answer, uint16_t traceId, uint32_t level, uint32_t echo, const std::string& text);

    const Reporter m_reporter;
    mutable platform::CriticalSection m_lock;
    HandleTraceCallback* m_handler;
};

}  // namespace OrvStack
