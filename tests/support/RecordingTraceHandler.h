#pragma once
// A trace handler for tests: answers TraceEnabled with a settable value and records every
// delivered trace. Safe to call from several threads.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "serialization/HandleTraceCallback.h"

namespace testsupport {

struct RecordedTrace {
    enum class Via { Trace, TraceEventRecord };
    Via via = Via::Trace;
    uint32_t enabledResult = 0;  // only for Via::Trace
    uint32_t level = 0;
    uint16_t code = 0;
    uint16_t kind = 0;
    std::string text;            // the TStringA in the payload, if it holds one
    std::vector<uint8_t> bytes;  // the record as serialized
};

class RecordingTraceHandler : public OrvStack::HandleTraceCallback {
public:
    void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
               const VondSerializeRoot* record) override;
    void TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) override;
    uint32_t TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) override;

    void SetEnabledAnswer(uint32_t answer);
    std::size_t EnabledCalls() const;
    std::vector<RecordedTrace> Traces() const;
    std::size_t Count() const;
    // True when some recorded text contains part.
    bool Contains(const std::string& part) const;
    // Waits until at least n traces have been recorded; false on time-out.
    bool WaitForCount(std::size_t n, unsigned timeoutMs) const;
    void Clear();

private:
    void record(RecordedTrace trace, const VondSerializeRoot* record);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    uint32_t m_answer = 1;
    std::size_t m_enabled_calls = 0;
    std::vector<RecordedTrace> m_traces;
};

}  // namespace testsupport
