#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

void TraceText(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text)
{
    if (handler == nullptr)
        return;
    const uint16_t code = Supervisor::kTextTraceCode;
    const uint32_t answer = handler->TraceEnabled(&level, &code, kind);
    if (answer == 0)
        return;
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, kind);
    handler->Trace(&answer, &level, &code, &event);
}

void TraceTextRecord(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text)
{
    if (handler == nullptr)
        return;
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, kind);
    handler->TraceEventRecord(level, &event);
}

}  // namespace OrvStack
