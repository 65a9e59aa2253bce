#include "link/FrameWriter.h"

#include "wire/TcpHeader.h"
#include "runtime/CLock.h"

namespace OrvStack {

FrameWriter::Result FrameWriter::Write(const Frame& frame, LockPolicy lock, Mode mode, uint32_t boundMs) {
    Result result;
    CCritLock held(&m_lock);
    if (lock == LockPolicy::Wait)
        held.Lock();
    else if (lock == LockPolicy::Try ? m_lock.tryEnter() : m_lock.tryEnterBriefly())
        held.MarkLocked();
    else
        return result;  // a frame on its way out: the wire is busy

    constexpr uint32_t kHeader = OrvProtocol::TcpHeader::kSize;
    uint8_t header[kHeader];
    switch (mode) {
        case Mode::PendingOnly:
            if (!WritePending(boundMs, result)) return result;
            break;
        case Mode::Whole:
            // A frame cut short, or frames gathered, go first.
            if (!WritePending(boundMs, result)) return result;
            result.kindByte = NextHeader(frame, header);
            m_bound = boundMs;
            m_stalled = false;
            if (!m_transport.WriteFrame(header, frame.payload, frame.size)) {
                Fail(result);
                return result;
            }
            break;
        case Mode::Gather:
            // The counter is taken now, so the frame keeps its place among frames written
            // directly; those wait for it (a write now finds it pending).
            result.kindByte = NextHeader(frame, header);
            m_pending.insert(m_pending.end(), header, header + kHeader);
            m_pending.insert(m_pending.end(), frame.payload, frame.payload + frame.size);
            ++m_gathered;
            if (m_pending.size() >= kGatherBytes && !WritePending(boundMs, result)) return result;
            break;
        case Mode::Now: {
            if (!m_pending.empty()) return result;
            const uint16_t counterBefore = m_counter;
            result.kindByte = NextHeader(frame, header);
            // Where the transport cannot take part of a frame and leave (Windows), a frame
            // it has room for may still wait this long.
            m_bound = boundMs;
            m_stalled = false;
            const int32_t taken = m_transport.WriteFrameNow(header, frame.payload, frame.size);
            if (taken == 0) {
                // Nothing went: the frame is queued and takes its counter when it is written.
                m_counter = counterBefore;
                return result;
            }
            if (taken < 0) {
                Fail(result);
                return result;
            }
            const uint32_t sent = static_cast<uint32_t>(taken);
            if (sent < kHeader + frame.size) {
                // The rest goes before any other frame.
                result.cutShort = true;
                if (sent < kHeader) {
                    m_pending.assign(header + sent, header + kHeader);
                    m_pending.insert(m_pending.end(), frame.payload, frame.payload + frame.size);
                } else {
                    m_pending.assign(frame.payload + (sent - kHeader), frame.payload + frame.size);
                }
            }
            break;
        }
    }
    result.outcome = Outcome::Sent;
    return result;
}

void FrameWriter::ResetCounter() {
    CLock lock(&m_lock);
    m_counter = 0;
}

uint8_t FrameWriter::NextHeader(const Frame& frame, uint8_t header[4]) {
    uint16_t counter = 0;
    // The other end rejects a counter that goes backwards.
    if (frame.version >= OrvProtocol::TcpHeader::kCountedVersion) counter = m_counter++;
    const OrvProtocol::TcpHeader h(frame.kind, frame.version, frame.tag, counter);
    header[0] = h.low;
    header[1] = h.high;
    header[2] = h.kindByte;
    header[3] = h.version;
    return h.kindByte;
}

bool FrameWriter::WritePending(uint32_t boundMs, Result& result) {
    if (m_pending.empty()) return true;
    if (m_gathered > 1) m_gathered_writes.fetch_add(1, std::memory_order_relaxed);
    m_gathered = 0;
    m_bound = boundMs;
    m_stalled = false;
    const uint8_t* bytes = m_pending.data();
    const uint32_t length = static_cast<uint32_t>(m_pending.size());
    for (uint32_t sent = 0; sent < length;) {
        const int32_t n = m_transport.WriteBytes(bytes + sent, length - sent, false);
        if (n < 0) {
            m_pending.clear();  // the connection is beyond saving: the frame is cut
            Fail(result);
            return false;
        }
        sent += static_cast<uint32_t>(n);
    }
    m_pending.clear();
    // A long frame pending once need not keep its memory for good.
    if (m_pending.capacity() > 4 * kGatherBytes) std::vector<uint8_t>().swap(m_pending);
    return true;
}

void FrameWriter::Fail(Result& result) {
    result.outcome = Outcome::Failed;
    result.stalled = m_stalled;
    m_stalled = false;
    result.error = m_transport.LastError();
}

}  // namespace OrvStack
