#include "link/TraceHelper.h"

#include "platform/Console.h"
#include "runtime/CLock.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

void TraceHelper::SetHandler(HandleTraceCallback* handler) {
    CLock lock(&m_lock);
    m_handler = handler;
}

HandleTraceCallback* TraceHelper::GetHandler() const {
    CLock lock(&m_lock);
    return m_handler;
}

bool TraceHelper::Wanted(uint16_t traceId, uint32_t level, uint32_t* answer) {
    HandleTraceCallback* h = GetHandler();
    if (h == nullptr) return false;
    const uint16_t code = traceId;
    *answer = h->TraceEnabled(&level, &code, static_cast<uint16_t>(level));
    return *answer != 0;
}

void TraceHelper::Deliver(uint32_t answer, uint16_t traceId, uint32_t level, uint32_t echo, std::string text) {
    // The same cut as a fixed buffer with its terminating zero.
    if (text.size() > kBufferSize - 1) text.resize(kBufferSize - 1);
    // Held through the call, so that SetHandler(nullptr) returns only once the handler
    // is no longer in use.
    CLock lock(&m_lock);
    HandleTraceCallback* h = m_handler;
    if (h == nullptr) return;
    if (echo == kEchoConsole) platform::writeConsoleWide(platform::utf8ToWide(text) + L"\r\n");
    const uint16_t code = traceId;
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, static_cast<uint16_t>(level));
    h->Trace(&answer, &level, &code, &event);
}

}  // namespace OrvStack
