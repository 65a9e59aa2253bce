/*
 * Turns each delivered trace into a RecordedTrace and stores it for tests to read. Both delivery
 * methods fill in what their arguments tell and pass the rest to record(), which serializes the
 * record, tries to read it back as a text event and wakes the waiters. One lock guards the traces,
 * the settable answer and the call count.
 */
#include "support/RecordingTraceHandler.h"

#include <chrono>

namespace testsupport {

void RecordingTraceHandler::Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
                                  const VondSerializeRoot* record) {
    RecordedTrace trace;
    trace.via = RecordedTrace::Via::Trace;
    trace.enabledResult = enabledResult ? *enabledResult : 0;
    trace.level = level ? *level : 0;
    trace.code = code ? *code : 0;
    // The parameter hides the method of the same name, hence this->.
    this->record(std::move(trace), record);
}

void RecordingTraceHandler::TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) {
    RecordedTrace trace;
    trace.via = RecordedTrace::Via::TraceEventRecord;
    trace.level = level;
    trace.code = event ? event->m_header.m_trace_code : 0;
    record(std::move(trace), event);
}

// The arguments are ignored: the answer is the same for every level, code and kind.
uint32_t RecordingTraceHandler::TraceEnabled(const uint32_t*, const uint16_t*, uint16_t) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_enabled_calls;
    return m_answer;
}

void RecordingTraceHandler::record(RecordedTrace trace, const VondSerializeRoot* record) {
    // A null record is still stored, with empty bytes and text, so it counts in Count().
    if (record != nullptr) {
        // Serialize like a real handler would, then read the event back from the bytes.
        TopStream stream(65535);
        // Outside the try block: a record that does not fit the stream throws to the tracing
        // caller and nothing is stored.
        record->WriteBinaryStream(stream);
        trace.bytes.assign(stream.GetBuffer(), stream.GetBuffer() + stream.GetUsedSize());
        try {
            stream.SetPos(0);
            Supervisor::TraceEvent event;
            // If parsing throws, kind stays 0 and text stays empty, but the bytes are already
            // kept.
            event.ParseBinaryStream(stream);
            trace.kind = event.m_header.m_kind;
            trace.text = event.Text();
        } catch (const std::exception&) {
            // Not a text trace: the bytes are all there is.
        }
    }
    {
        // Serializing is done before this point, so the lock is held only for the append.
        std::lock_guard<std::mutex> guard(m_lock);
        m_traces.push_back(std::move(trace));
    }
    m_changed.notify_all();
}

void RecordingTraceHandler::SetEnabledAnswer(uint32_t answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answer = answer;
}

std::size_t RecordingTraceHandler::EnabledCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_enabled_calls;
}

std::vector<RecordedTrace> RecordingTraceHandler::Traces() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_traces;
}

std::size_t RecordingTraceHandler::Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_traces.size();
}

bool RecordingTraceHandler::Contains(const std::string& part) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& t : m_traces)
        if (t.text.find(part) != std::string::npos) return true;
    return false;
}

bool RecordingTraceHandler::WaitForCount(std::size_t n, unsigned timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_traces.size() >= n; });
}

// The answer set by SetEnabledAnswer() is kept.
void RecordingTraceHandler::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_traces.clear();
    m_enabled_calls = 0;
}

}  // namespace testsupport
