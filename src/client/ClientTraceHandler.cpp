#include "client/ClientTraceHandler.h"

#include "serialization/TopStream.h"

namespace OrvStack {

ClientTraceHandler::Pair ClientTraceHandler::Load() const {
    Pair p;
    p.sink = m_sink.load(std::memory_order_acquire);
    p.filter = m_filter.load(std::memory_order_acquire);
    return p;
}

void ClientTraceHandler::SetCallbacks(TraceFilterCallback filter, TraceSinkCallback sink) {
    m_filter.store(filter, std::memory_order_release);
    m_sink.store(sink, std::memory_order_release);
}

uint32_t ClientTraceHandler::TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t) {
    const Pair p = Load();
    if (p.sink == nullptr) return 0;
    if (p.filter == nullptr) return 1;
    return p.filter(level != nullptr ? *level : 0, code != nullptr ? *code : 0) != 0 ? 1 : 0;
}

void ClientTraceHandler::Trace(const uint32_t*, const uint32_t* level, const uint16_t* code,
                               const VondSerializeRoot* record) {
    const TraceSinkCallback sink = m_sink.load(std::memory_order_acquire);
    if (sink == nullptr || record == nullptr) return;
    TopStream stream(kRecordCapacity);
    record->WriteBinaryStream(stream);
    sink(level != nullptr ? *level : 0, code != nullptr ? *code : 0, stream.GetUsedSize(), stream.GetBuffer());
}

void ClientTraceHandler::TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) {
    if (event == nullptr) return;
    const uint16_t code = event->m_header.m_trace_code;
    const uint32_t enabled = TraceEnabled(&level, &code, event->m_header.m_kind);
    if (enabled == 0) return;
    Trace(&enabled, &level, &code, event);
}

}  // namespace OrvStack
