#pragma once
// The trace interface every layer reports through, and the one way a layer builds and
// delivers a text trace. Handlers are called synchronously on the tracing thread, from any
// thread, possibly several at once.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "serialization/TraceEvent.h"
#include "serialization/TraceLevels.h"
#include "serialization/VondSerializeRoot.h"

namespace OrvStack {

class HandleTraceCallback {
public:
    virtual ~HandleTraceCallback() = default;
    // enabledResult is what TraceEnabled answered for this trace.
    virtual void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
                       const VondSerializeRoot* record) = 0;
    virtual void TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) = 0;
    // 0: the trace is not wanted.
    virtual uint32_t TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) = 0;
};

// Asks the handler first and delivers through Trace() when it wants the trace. Nothing is
// built for a null handler or a 0 answer.
void TraceText(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text);

// For components that trace without asking: delivers through TraceEventRecord().
void TraceTextRecord(HandleTraceCallback* handler, uint32_t level, uint16_t kind, std::string_view text);

// As TraceText, with the text made only when the trace is wanted.
template <typename MakeText>
requires std::is_invocable_r_v<std::string, MakeText>
void TraceText(HandleTraceCallback* handler, uint32_t level, uint16_t kind, MakeText&& makeText) {
    if (handler == nullptr) return;
    const uint16_t code = Supervisor::kTextTraceCode;
    const uint32_t answer = handler->TraceEnabled(&level, &code, kind);
    if (answer == 0) return;
    const std::string text = makeText();
    const Supervisor::TraceEvent event = Supervisor::TraceEvent::FromText(text, kind);
    handler->Trace(&answer, &level, &code, &event);
}

}  // namespace OrvStack
