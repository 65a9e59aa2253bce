#include "serialization/Reporter.h"

#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

// The header keeps its own copy of this code for its default arguments; the build stops if the two
// drift apart.
static_assert(Supervisor::kTextTraceCode == 1003);

uint32_t Reporter::Wanted(HandleTraceCallback* handler, uint32_t level, uint16_t kind, uint16_t code) const {
    if (handler == nullptr) return 0;
    switch (m_ask) {
        case Ask::Unasked:
            // Any non-zero value would do: it only gets the text past the checks for 0, and
            // TraceEventRecord takes no answer.
            return 1;
        case Ask::LevelAsKind:
            return handler->TraceEnabled(&level, &code, static_cast<uint16_t>(level));
        case Ask::CatchReport: {
            const uint16_t catchKind = kind != 0 ? 1 : 0;
            uint32_t answer = handler->TraceEnabled(&level, &code, catchKind);
            if (catchKind != 0) {
                // For a report of kind 5 the handler is asked with kind 1: answer 1 drops the
                // report, 3 goes on to Trace as 2, and 2 passes unchanged.
                if (answer == 1) return 0;
                if (answer == 3) answer = 2;
            }
            return answer;
        }
        case Ask::Kind:
            break;
    }
    return handler->TraceEnabled(&level, &code, kind);
}

void Reporter::Deliver(HandleTraceCallback* handler, uint32_t answer, const std::string& text, uint32_t level,
                       uint16_t kind, uint16_t code) const {
    if (handler == nullptr || answer == 0) return;
    uint16_t recordKind = kind;
    if (m_ask == Ask::LevelAsKind) recordKind = static_cast<uint16_t>(level);
    if (m_ask == Ask::CatchReport) recordKind = 0;
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, recordKind);
    if (m_ask == Ask::Unasked)
        handler->TraceEventRecord(level, &event);
    else
        handler->Trace(&answer, &level, &code, &event);
}

void Reporter::EchoText(const std::string& text, Echo echo) const {
    switch (echo) {
        case Echo::None:
            break;
        case Echo::ReportLine:
            runtime::ConsoleLine(runtime::kWithTickCount, "%s\n", text);
            break;
        case Echo::TickedWide:
            runtime::ConsoleLine(runtime::kWithTickCount, L"%S\r\n", text);
            break;
        case Echo::Wide:
            runtime::ConsoleLine(L"%S\r\n", text);
            break;
    }
}

void Reporter::Report(HandleTraceCallback* handler, const std::string& text, uint32_t level, uint16_t kind,
                      Echo echo) const {
    // Printed before the handler is asked, so this line appears even with a null handler. The
    // other echoes wait for a non-zero answer.
    if (echo == Echo::ReportLine) EchoText(text, echo);
    const uint32_t answer = Wanted(handler, level, kind);
    if (answer == 0) return;
    if (echo != Echo::ReportLine) EchoText(text, echo);
    Deliver(handler, answer, text, level, kind);
}

}  // namespace OrvStack
