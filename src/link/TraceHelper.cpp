#include "link/TraceHelper.h"

#include "runtime/CLock.h"

namespace OrvStack {

void TraceHelper::SetHandler(HandleTraceCallback* handler) {
    CLock lock(&m_lock);
    m_handler = handler;
}

HandleTraceCallback* TraceHelper::GetHandler() const {
    CLock lock(&m_lock);
    return m_handler;
}

void TraceHelper::Deliver(uint32_t answer, uint16_t traceId, uint32_t level, uint32_t echo, const std::string& text) {
    // Held through the call, so that SetHandler(nullptr) returns only once the handler
    // is no longer in use.
    CLock lock(&m_lock);
    HandleTraceCallback* h = m_handler;
    if (h == nullptr) return;
    m_reporter.EchoText(text, echo == kEchoConsole ? Reporter::Echo::Wide : Reporter::Echo::None);
    m_reporter.Deliver(h, answer, text, level, 0, traceId);
}

}  // namespace OrvStack
