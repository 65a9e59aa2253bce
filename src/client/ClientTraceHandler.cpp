#include "client/ClientTraceHandler.h"

#include <utility>

#include "client/HostCallbackScope.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/TimerService.h"
#include "serialization/TopStream.h"

namespace OrvStack {

ClientTraceHandler::Pair ClientTraceHandler::Load() const {
    Pair p;
    // Sink first, the reverse of the order SetCallbacks stores them: a load that sees a new sink
    // then also sees the filter stored before it.
    p.sink = m_sink.load(std::memory_order_acquire);
    p.filter = m_filter.load(std::memory_order_acquire);
    return p;
}

uint8_t ClientTraceHandler::AskFilter(TraceFilterCallback filter, uint32_t level, uint16_t code) const {
    const HostCallbackScope scope(m_connection, HostCallbackScope::Kind::Trace);
    return filter(level, code);
}

void ClientTraceHandler::CallSink(TraceSinkCallback sink, uint32_t level, uint16_t code, uint32_t length,
                                  const uint8_t* bytes) const {
    const HostCallbackScope scope(m_connection, HostCallbackScope::Kind::Trace);
    sink(level, code, length, bytes);
}

void ClientTraceHandler::SetCallbacks(TraceFilterCallback filter, TraceSinkCallback sink) {
    m_filter.store(filter, std::memory_order_release);
    m_sink.store(sink, std::memory_order_release);
}

uint32_t ClientTraceHandler::TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t) {
    const Pair p = Load();
    if (p.sink == nullptr) return 0;
    if (p.filter == nullptr || runtime::OnTimerThread()) return 1;
    return AskFilter(p.filter, level != nullptr ? *level : 0, code != nullptr ? *code : 0) != 0 ? 1 : 0;
}

void ClientTraceHandler::Trace(const uint32_t*, const uint32_t* level, const uint16_t* code,
                               const VondSerializeRoot* record) {
    const TraceSinkCallback sink = m_sink.load(std::memory_order_acquire);
    if (sink == nullptr || record == nullptr) return;
    const uint32_t traceLevel = level != nullptr ? *level : 0;
    const uint16_t traceCode = code != nullptr ? *code : 0;
    if (runtime::OnTimerThread()) {
        Keep(traceLevel, traceCode, *record);
        return;
    }
    TopStream stream(kRecordCapacity);
    record->WriteBinaryStream(stream);
    CallSink(sink, traceLevel, traceCode, stream.GetUsedSize(), stream.GetBuffer());
}

void ClientTraceHandler::TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) {
    if (event == nullptr) return;
    const uint16_t code = event->m_header.m_trace_code;
    const uint32_t enabled = TraceEnabled(&level, &code, event->m_header.m_kind);
    if (enabled == 0) return;
    Trace(&enabled, &level, &code, event);
}

void ClientTraceHandler::Keep(uint32_t level, uint16_t code, const VondSerializeRoot& record) {
    // Serialized now: the record lives only as long as this call.
    TopStream stream(kRecordCapacity);
    record.WriteBinaryStream(stream);
    const uint8_t* const bytes = stream.GetBuffer();
    // Copies only the used bytes, not the whole stream capacity, and does so before the lock is
    // taken.
    Deferred kept{level, code, std::vector<uint8_t>(bytes, bytes + stream.GetUsedSize())};
    bool ask = false;
    {
        CLock lock(&m_deferred_lock);
        // With 256 records waiting, the 257th only raises m_dropped; the oldest ones stay.
        if (m_deferred.size() >= kDeferredLimit) {
            ++m_dropped;
        } else {
            m_deferred.push_back(std::move(kept));
        }
        // Decided under the lock, so of several threads keeping records at once only one asks. A
        // full queue still asks if an earlier attempt was refused.
        ask = !m_delivery_asked && !m_deferred.empty();
        m_delivery_asked = m_delivery_asked || ask;
    }
    // Refused (the delivery thread is gone or not there yet): the records wait for the
    // next trace to ask again.
    if (ask && !AskForDelivery()) {
        CLock lock(&m_deferred_lock);
        m_delivery_asked = false;
    }
}

bool ClientTraceHandler::AskForDelivery() {
    CLock lock(&m_deferral_lock);
    // An unset deferral counts as a refusal.
    return m_deferral && m_deferral();
}

void ClientTraceHandler::SetDeferral(Deferral deferral) {
    {
        CLock lock(&m_deferral_lock);
        m_deferral.swap(deferral);
    }
    // The old one goes outside the lock: it may hold the last reference to a queue.
}

void ClientTraceHandler::DeliverDeferred() {
    std::deque<Deferred> records;
    uint32_t dropped = 0;
    {
        CLock lock(&m_deferred_lock);
        records.swap(m_deferred);
        dropped = m_dropped;
        m_dropped = 0;
        m_delivery_asked = false;
    }
    if (dropped != 0) {
        runtime::ConsoleLine(runtime::kWithTickCount,
                             "OrvStack::ClientTraceHandler::DeliverDeferred, %u traces of the timer thread dropped: "
                             "more than %u waited\n",
                             dropped, static_cast<uint32_t>(kDeferredLimit));
    }
    for (const Deferred& record : records) {
        // Read for each record, as a trace made here would.
        const Pair p = Load();
        if (p.sink == nullptr) continue;
        if (p.filter != nullptr && AskFilter(p.filter, record.level, record.code) == 0) continue;
        CallSink(p.sink, record.level, record.code, static_cast<uint32_t>(record.bytes.size()), record.bytes.data());
    }
}

}  // namespace OrvStack
