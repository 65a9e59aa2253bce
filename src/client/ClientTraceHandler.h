#pragma once
// The trace handler of one connection: asks the host's filter, and hands wanted traces to
// the host's sink as serialized records.
//
// Threads: any thread, several at once; the two host pointers are replaced as a pair
// (a trace already running finishes with the pointers it read).
#include <atomic>
#include <cstdint>

#include "orvclient/orvclient.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

class ClientTraceHandler : public HandleTraceCallback {
public:
    static constexpr uint32_t kRecordCapacity = 65535;

    void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
               const VondSerializeRoot* record) override;
    // The host's filter is asked here too: a host that says no gets nothing.
    void TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) override;
    // 0 without a sink; 1 without a filter; otherwise the filter's answer as 0 or 1.
    uint32_t TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) override;

    void SetCallbacks(TraceFilterCallback filter, TraceSinkCallback sink);

private:
    struct Pair {
        TraceFilterCallback filter = nullptr;
        TraceSinkCallback sink = nullptr;
    };
    Pair Load() const;

    // Kept apart: a trace that races with SetCallbacks may pair the old filter with the
    // new sink, which at worst decides that one trace the old way.
    std::atomic<TraceFilterCallback> m_filter{nullptr};
    std::atomic<TraceSinkCallback> m_sink{nullptr};
};

}  // namespace OrvStack
