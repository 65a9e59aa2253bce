#pragma once
// Reports of one link: asks the trace handler first, formats printf-style into a bounded
// buffer, optionally echoes the text to the console, and hands over a text trace whose
// kind is the level. A null handler makes the helper silent.
#include <cstdint>
#include <string>

#include "platform/CriticalSection.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

class HandleTraceCallback;

class TraceHelper {
public:
    static constexpr uint32_t kBufferSize = 2048;
    static constexpr uint16_t kLinkTraceId = 1003;
    static constexpr uint32_t kEchoConsole = 2;

    explicit TraceHelper(HandleTraceCallback* handler) : m_handler(handler) {}
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

    template <class... Args>
    void Trace(uint16_t traceId, uint32_t level, uint32_t echo, const char* format, const Args&... args) {
        uint32_t answer = 0;
        if (!Wanted(traceId, level, &answer)) return;
        Deliver(answer, traceId, level, echo, runtime::FormatNarrow(format, args...));
    }

    // Dropped when the link stops, so that nothing reaches a handler that may go away.
    void SetHandler(HandleTraceCallback* handler);
    HandleTraceCallback* GetHandler() const;

private:
    bool Wanted(uint16_t traceId, uint32_t level, uint32_t* answer);
    void Deliver(uint32_t answer, uint16_t traceId, uint32_t level, uint32_t echo, std::string text);

    mutable platform::CriticalSection m_lock;
    HandleTraceCallback* m_handler;
};

}  // namespace OrvStack
