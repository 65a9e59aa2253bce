#include "link/MonitoredLinkUdp.h"

#include <exception>

#include "wire/TcpHeader.h"
#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

// Datagram links count separately from the stream links.
std::atomic<uint32_t> g_datagram_link_counter{0};

constexpr uint32_t kIdleSleepMs = 30;

}  // namespace

// fetch_add returns the value before the addition, so the first link gets id 1. The two unnamed
// parameters are ignored.
MonitoredLinkUdp::MonitoredLinkUdp(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                                   LinkCallback* owner, uint32_t side, uint8_t, uint8_t, uint8_t priorityType)
    : MonitoredLinkBase("MonitoredLinkUdp", g_datagram_link_counter.fetch_add(1) + 1, name, traceHandler,
                        std::move(network), owner, side, priorityType) {}

MonitoredLinkUdp::~MonitoredLinkUdp() = default;  // Stop has run in the derived destructor

// A packet that comes down while the link is not up is dropped silently. The result of Send is
// ignored because Send has already reported a failure.
void MonitoredLinkUdp::Receive(NetworkQueuePtr, TopStreamPtr& data, uint32_t id) {
    if (IsConnected()) Send(OrvProtocol::FrameKind::OrvPacket, 0, data, id);
}

bool MonitoredLinkUdp::ReceiveDirect(NetworkQueuePtr, TopStreamPtr& data, uint32_t) {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::Send";
    if (!IsConnected()) return false;
    // A package too short or too long for its size field is reported where it is queued.
    data->SetPos(OrvProtocol::OrvHeader::kSizeOffset);
    const uint32_t size = data->ReadUInt16();
    if (size < OrvProtocol::OrvHeader::kSize || size > data->GetCapacity()) return false;
    const uint32_t now = platform::tickCount();
    int32_t n = 0;
    {
        CCritLock lock(&m_send_lock);
        if (!lock.TryLockBriefly()) return false;
        n = SendDataNow(data->GetBuffer(), size);
    }
    if (n == 0) return false;
    if (n < 0) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData failed. (e: 0x%08x)", kFunction, Address(),
                      GetLastErrorCode());
        return true;
    }
    SetLastSend(now);
    return true;
}

// With 0, ReceiveDirect returns false, so a transport that does not override this sends through
// the queue path.
int32_t MonitoredLinkUdp::SendDataNow(const uint8_t*, uint32_t) {
    return 0;
}

void MonitoredLinkUdp::OnActivated() {
    // Up before the thread runs, so that an early end of the thread finds the link up and
    // takes it down in the right order.
    LinkConnected();
}

bool MonitoredLinkUdp::Send(uint8_t, uint8_t, TopStreamPtr data, uint32_t) {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::Send";
    const uint32_t now = platform::tickCount();
    uint32_t size = 0;
    if (!ReadPackageSize(*data, kFunction, &size)) return false;
    const uint8_t* bytes = data->GetBuffer();
    {
        CLock lock(&m_send_lock);
        // Normally one pass. If a transport took 60 of 100 bytes, the next pass would offer the
        // remaining 40, and both parts would be reported as fragments because each differs from
        // the full size.
        for (uint32_t sent = 0; sent < size;) {
            const int32_t n = SendData(bytes + sent, size - sent, false);
            if (n <= 0) {
                // 0 would never move on; a datagram socket takes all or nothing.
                const uint32_t error = GetLastErrorCode();
                m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData failed. (e: 0x%08x)", kFunction,
                              Address(), error);
                return false;
            }
            if (static_cast<uint32_t>(n) != size)
                m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData Fragmented size:%d", kFunction,
                              Address(), n);
            sent += static_cast<uint32_t>(n);
        }
    }
    SetLastSend(now);
    return true;
}

void MonitoredLinkUdp::ReceiveThread() {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::ReceiveThread";
    m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Started ReceiveUdpThread().", kFunction);
    while (IsRunning() && !m_left_ended) {
        TopStreamPtr data = std::move(m_left_datagram);
        if (!data) {
            data = m_pool.Get();
            if (!GetNextMessageFrame(*data)) break;
            if (data->GetUsedSize() == 0) {
                if (TakeIdleRead()) {
                    // Quiet for a while: the thread goes, the link stays up.
                    data.reset();
                    if (TryPark()) return;
                    continue;
                }
                platform::sleepMs(kIdleSleepMs);
                continue;
            }
        }
        m_handed_direct = false;
        HandleOrvMessage(0, data);
        OfferInputAfterResponse(true);
    }
}

CallerStep MonitoredLinkUdp::ReadForWaiter(uint32_t waitMs) {
    TopStreamPtr data = m_pool.Get();
    const int32_t n = ReceiveNow(*data, waitMs);
    if (n == kReceiveEnded) m_left_ended = true;
    if (n < 0) return DecideForCaller(CallerMeets::EndOfStream, IsConnected(), 0).step;
    if (n == 0) return CallerStep::Keep;
    CallerStep step = DecideForCaller(CallerMeets::OrvPacket, IsConnected(), 0).step;
    bool direct = false;
    if (step == CallerStep::Keep && !OfferReceivedData(data, 0, &direct))
        step = DecideForCaller(CallerMeets::HeldBack, true, 0).step;
    if (step != CallerStep::Keep) m_left_datagram = std::move(data);
    return step;
}

void MonitoredLinkUdp::HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data) {
    static const char* const kFunction = "OrvStack::MonitoredLinkUdp::HandleOrvMessage";
    try {
        if (!IsConnected()) {
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Received ORV package when not connected!!", kFunction);
            return;
        }
        // A standard exception costs only this package. Any other type leaves ReceiveThread and
        // takes the link down.
        OnReceivedMonitoredData(kindByte, data);
    } catch (const std::exception& e) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s : dropping package and continue",
                      kFunction, e.what());
    }
}

}  // namespace OrvStack
