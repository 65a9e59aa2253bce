#pragma once
// The text-trace rule shared by the queues and the nodes: ask the handler first (kind =
// 1 for a report from a catch handler, else 0), then hand it a 1003 text trace.
#include <cstdint>
#include <string>

namespace OrvStack {

class HandleTraceCallback;

void TraceQueueText(HandleTraceCallback* handler, const std::string& text, uint32_t level, bool exceptionReport);

}  // namespace OrvStack
