#include "routing/RoutingTrace.h"

#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

void TraceQueueText(HandleTraceCallback* handler, const std::string& text, uint32_t level, bool exceptionReport) {
    if (handler == nullptr) return;
    const uint16_t code = Supervisor::kTextTraceCode;
    uint32_t answer = handler->TraceEnabled(&level, &code, exceptionReport ? 1 : 0);
    if (answer == 0) return;
    if (exceptionReport) {
        // For the reports of a catch handler 1 also means "not wanted" and 3 stands for 2.
        if (answer == 1) return;
        if (answer == 3) answer = 2;
    }
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, 0);
    handler->Trace(&answer, &level, &code, &event);
}

}  // namespace OrvStack
