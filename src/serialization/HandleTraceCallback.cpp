/*
 * Carries finished text to a trace handler by two routes, one that asks the handler first and one
 * that does not.
 */
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

void TraceText(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text) {
    // Wrapped in a callable so that the text is copied only after the handler has answered
    // non-zero.
    TraceText(handler, level, kind, [text] { return std::string(text); });
}

void TraceTextRecord(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text) {
    if (handler == nullptr) return;
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, kind);
    handler->TraceEventRecord(level, &event);
}

}  // namespace OrvStack
