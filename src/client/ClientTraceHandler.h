#pragma once
// The trace handler of one connection: asks the host's filter, and hands wanted traces to
// the host's sink as serialized records.
//
// Traces made on the process's shared timer thread never reach the host there (one host
// callback would hold up the timers of every connection): they are serialized at once
// and kept, and the deferral the owner sets has DeliverDeferred run on the connection's
// delivery thread, where the filter is asked and the sink called. Everywhere else the
// host's callbacks run on the tracing thread.
//
// Threads: any thread, several at once; the two host pointers are replaced as a pair
// (a trace already running finishes with the pointers it read). SetDeferral returns once
// no trace is using the deferral it replaces.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "orvclient/orvclient.h"
#include "platform/CriticalSection.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

class ClientTraceHandler : public HandleTraceCallback {
public:
    static constexpr uint32_t kRecordCapacity = 65535;
    // Records of the timer thread waiting for delivery; later ones are dropped and counted.
    static constexpr size_t kDeferredLimit = 256;

    // Has DeliverDeferred run on the delivery thread, without waiting; false when it cannot.
    using Deferral = std::function<bool()>;

    // connection: what the host's callbacks run on behalf of (see HostCallbackScope).
    explicit ClientTraceHandler(const void* connection = nullptr) : m_connection(connection) {}

    void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
               const VondSerializeRoot* record) override;
    // The host's filter is asked here too: a host that says no gets nothing.
    void TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) override;
    // 0 without a sink; 1 without a filter; otherwise the filter's answer as 0 or 1. On
    // the timer thread 1 whenever there is a sink: the filter is asked at delivery.
    uint32_t TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) override;

    void SetCallbacks(TraceFilterCallback filter, TraceSinkCallback sink);

    void SetDeferral(Deferral deferral);
    // On the delivery thread: the kept records in order, each through the filter to the sink.
    void DeliverDeferred();

private:
    struct Pair {
        TraceFilterCallback filter = nullptr;
        TraceSinkCallback sink = nullptr;
    };
    struct Deferred {
        uint32_t level;
        uint16_t code;
        std::vector<uint8_t> bytes;
    };
    Pair Load() const;
    uint8_t AskFilter(TraceFilterCallback filter, uint32_t level, uint16_t code) const;
    void CallSink(TraceSinkCallback sink, uint32_t level, uint16_t code, uint32_t length, const uint8_t* bytes) const;
    void Keep(uint32_t level, uint16_t code, const VondSerializeRoot& record);
    bool AskForDelivery();

    // Kept apart: a trace that races with SetCallbacks may pair the old filter with the
    // new sink, which at worst decides that one trace the old way.
    const void* const m_connection;
    std::atomic<TraceFilterCallback> m_filter{nullptr};
    std::atomic<TraceSinkCallback> m_sink{nullptr};

    platform::CriticalSection m_deferred_lock;
    std::deque<Deferred> m_deferred;  // under m_deferred_lock, as are the two below
    uint32_t m_dropped = 0;
    bool m_delivery_asked = false;  // a DeliverDeferred is on its way

    // Held while the deferral is called, so that clearing it waits for a call under way.
    platform::CriticalSection m_deferral_lock;
    Deferral m_deferral;  // under m_deferral_lock
};

}  // namespace OrvStack
