#pragma once
// How a stream link's frames get onto its transport, whichever thread writes: the frame
// counter (taken under the send lock, so that frames leave in counter order), the pending
// bytes (the rest of a frame a write now took only in part, then the frames gathered from
// a run of queued packages: written before any other frame), the write bound of the frame
// in progress and whether the transport stalled on it. Every frame goes through Write,
// with a lock policy and a mode.
//
// Threads: any; everything but the counters read for tests is under the send lock, which
// the link's transport shares (a radio's command mode, say, must not cut into a frame).
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/CriticalSection.h"

namespace OrvStack {

class FrameWriter {
public:
    // What the writer asks of the transport, always under the send lock. A write waits
    // at most Bound() for the transport to take anything; one that could not move on in
    // that time calls NoteStalled() and fails.
    class Transport {
    public:
        // Bytes taken (>= 0) or negative on failure; frameStart marks a frame header.
        virtual int32_t WriteBytes(const uint8_t* bytes, uint32_t length, bool frameStart) = 0;
        // The 4 frame-header bytes, then size payload bytes, until all went; false on failure.
        virtual bool WriteFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) = 0;
        // As much of one frame as the transport takes without waiting: bytes taken (0 when
        // it would have to wait), or -1 on failure.
        virtual int32_t WriteFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size) = 0;
        virtual uint32_t LastError() = 0;

    protected:
        ~Transport() = default;
    };

    enum class LockPolicy {
        Wait,        // waits for the send lock
        Try,         // gives up (Busy) when another frame is being written
        TryBriefly,  // as Try, after waiting out a short write of another thread
    };
    enum class Mode {
        Whole,        // the pending bytes, then the frame, each within the bound
        Now,          // only what the transport takes without waiting, and only with nothing
                      // pending: Busy when nothing went; a cut frame leaves its rest pending
        Gather,       // pending behind the others, all written once they come to kGatherBytes
        PendingOnly,  // only the pending bytes (no frame)
    };
    enum class Outcome { Sent, Failed, Busy };

    struct Frame {
        uint8_t kind = 0;
        uint8_t version = 0;
        uint32_t tag = 0;
        const uint8_t* payload = nullptr;
        uint32_t size = 0;
    };
    struct Result {
        Outcome outcome = Outcome::Busy;
        uint8_t kindByte = 0;  // of the frame's header
        bool cutShort = false;  // Now: the transport took part of the frame, the rest is pending
        bool stalled = false;   // Failed: the transport took nothing within the bound
        uint32_t error = 0;     // Failed: the transport's error
    };

    static constexpr size_t kGatherBytes = 16 * 1024;

    // boundMs: the write bound until the first frame sets its own.
    FrameWriter(platform::CriticalSection& sendLock, Transport& transport, uint32_t boundMs)
        : m_lock(sendLock), m_transport(transport), m_bound(boundMs) {}

    Result Write(const Frame& frame, LockPolicy lock, Mode mode, uint32_t boundMs);
    // The next counted frame starts at 0 again (a new greeting).
    void ResetCounter();

    // Under the send lock, for the transport.
    uint32_t Bound() const { return m_bound; }
    void NoteStalled() { m_stalled = true; }

    // How many writes carried more than one gathered frame (for tests).
    uint32_t GatheredWrites() const { return m_gathered_writes.load(std::memory_order_relaxed); }

private:
    // The 4 frame-header bytes of the next frame, its counter taken (counted versions).
    // Returns the kind byte.
    uint8_t NextHeader(const Frame& frame, uint8_t header[4]);
    // Writes the pending bytes; false (result filled in) on failure.
    bool WritePending(uint32_t boundMs, Result& result);
    void Fail(Result& result);

    platform::CriticalSection& m_lock;
    Transport& m_transport;
    uint16_t m_counter = 0;
    uint32_t m_bound;
    bool m_stalled = false;
    std::vector<uint8_t> m_pending;
    uint32_t m_gathered = 0;  // whole frames gathered in m_pending
    std::atomic<uint32_t> m_gathered_writes{0};
};

}  // namespace OrvStack
