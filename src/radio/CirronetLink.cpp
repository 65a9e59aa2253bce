#include "radio/CirronetLink.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/TcpHeader.h"
#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "platform/Serial.h"
#include "platform/Waitable.h"
#include "radiodevice/IRadioManager.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

// A frame starts with 4 bytes of TcpHeader and 14 of OrvHeader. The 16-bit size field lies 6 bytes
// into the second, so at 4 + 6 = 10; it counts the OrvHeader and the payload, but not the first 4
// bytes.
constexpr uint32_t kHeaderBytes = OrvProtocol::TcpHeader::kSize + OrvProtocol::OrvHeader::kSize;  // 18
constexpr uint32_t kSizeOffset = OrvProtocol::TcpHeader::kSize + 6;                               // 10
constexpr uint8_t kLenientHeaders = 1;
constexpr uint8_t kMaximumVersion = 255;
constexpr uint32_t kInvalidHandle = platform::serialError::kInvalidHandle;
// Reports that go to the trace only (the console echo is level 2's).
constexpr uint32_t kTraceOnly = 1;

}  // namespace

// m_radio is declared before m_last_error, so the error is chosen from the member that already
// owns the radio, not from the emptied parameter. The carrier event is manual-reset: it releases
// all waiting users together and stays set until TrackCarrier sees the line drop.
CirronetLink::CirronetLink(HandleTraceCallback* traceHandler, std::unique_ptr<IRadioManager> radio, LinkCallback* owner,
                           uint32_t side, uint8_t priorityType)
    : MonitoredLink(L"CirronetLink", traceHandler, nullptr, owner, side, kLenientHeaders, kMaximumVersion,
                    priorityType),
      m_radio(std::move(radio)),
      m_last_error(m_radio ? 0 : platform::serialError::kInvalidParameter),
      m_carrier_event(platform::EventReset::Manual, false, "CirronetLink::CirronetLink() CreateEvent() failed.") {}

CirronetLink::~CirronetLink() {
    Stop();
    // The receive and queue threads are gone: nothing reads the radio any more.
    m_radio.reset();
    CLock lock(&m_forward_lock);
    // The table holds plain pointers, so clearing it destroys no node.
    m_forward.clear();
}

void CirronetLink::CloseConnection() {
    if (m_radio) m_radio->Shutdown();
}

// Only the low four bits of index count: 3 and 19 share key 48, and the largest key, 15 * 16 =
// 240, still fits a byte. The lock is also held across the table's Attach, Detach and Forward
// calls, so a removal from another thread returns only when none of them is still running in the
// node.
void CirronetLink::RegisterForward(uint8_t index, IForwardNetworkNode* node) {
    // Inserted and removed under the same key, so that a user's own entry is what goes.
    const uint8_t key = static_cast<uint8_t>((index & 0x0F) * 16);
    CLock lock(&m_forward_lock);
    if (node != nullptr)
        m_forward[key] = node;
    else
        m_forward.erase(key);
}

size_t CirronetLink::ForwardCount() {
    CLock lock(&m_forward_lock);
    return m_forward.size();
}

// The queue is activated before the users are attached, because CirronetLinkImpl::Attach picks up
// this link's queue and announces the change to the layers above.
void CirronetLink::OpenQueue() {
    // Users announce their own queues to the layers above; this queue only takes their
    // packets down to the radio.
    ActivateQueue(true);
    CLock lock(&m_forward_lock);
    for (auto& entry : m_forward) entry.second->Attach();
}

// Runs in the reverse order of OpenQueue: the users let go of the queue before it is deactivated.
void CirronetLink::CloseQueue() {
    CLock lock(&m_forward_lock);
    for (auto& entry : m_forward) entry.second->Detach();
    DeactivateQueue();
}

void CirronetLink::OnReceivedMonitoredData(uint8_t kindByte, TopStreamPtr& data) {
    CLock lock(&m_forward_lock);
    const auto it = m_forward.find(static_cast<uint8_t>(kindByte & 0xF0));
    if (it == m_forward.end()) return;  // nobody on this connection index
    NetworkQueuePtr queue = GetReceiveQueue();
    if (!queue)
        runtime::ConsoleLine(L"%s(TopStreamPtr& DWORD bool), %s m_receive_queue is NULL\r\n",
                             L"OrvStack::CirronetLink::OnReceivedMonitoredData", GetName());
    it->second->Forward(queue, data, static_cast<uint32_t>(kindByte >> 4));
}

// The receive thread's handle stands last so that it can be left out of the count when there is no
// thread. False does not tell a stop from an ended thread; RunPasses tests the stop event itself
// to find out.
bool CirronetLink::WaitCarrierDetect(platform::Handle stopEvent) {
    const uint32_t start = platform::tickCount();
    platform::Handle objects[3] = {m_carrier_event.handle(), stopEvent, GetReceiveThread()};
    const uint32_t count = objects[2] != nullptr ? 3 : 2;
    if (platform::waitAny(count, objects, platform::kInfinite) != platform::kWaitObject0) return false;
    m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, Wait for carrier took %d (0x%08x)",
                  "OrvStack::CirronetLink::WaitCarrierDetect", platform::tickCount() - start, Address());
    return true;
}

bool CirronetLink::ReceiveThreadEnded() const {
    const platform::Handle thread = GetReceiveThread();
    return thread != nullptr && platform::waitOne(thread, 0) == platform::kWaitObject0;
}

// ---- sending ----

bool CirronetLink::FlushSendBuffer() {
    uint32_t written = 0;
    // The count is cleared before the write, so bytes of a failed write are dropped and do not go
    // out in front of the next frame.
    const uint32_t count = std::exchange(m_send_count, 0);
    // Bounded like a socket write: a radio that takes nothing must not hold the send lock.
    if (!m_radio->Write(count, m_send_buffer, WriteBoundMs(), &written)) {
        const uint32_t error = platform::lastSerialError();
        m_last_error.store(error);
        // The radio took nothing for the whole bound: the link goes down as a stalled
        // socket's does (the radio itself stays open).
        if (error == platform::serialError::kTimeout) NoteWriteStalled();
        return false;
    }
    // A short write leaves an incomplete frame behind, so it counts as a failure although Write
    // returned true.
    if (written < count) {
        m_last_error.store(kWriteFault);
        return false;
    }
    return true;
}

// Returns length once the bytes are taken, which for a header call usually means buffered and not
// yet written: 18 header bytes without escapes leave 19 in the buffer, flag included, until a
// payload call follows. The send lock must be held from the header call to the end of the payload,
// or two frames would mix in the buffer.
int32_t CirronetLink::SendData(const uint8_t* bytes, uint32_t length, bool frameStart) {
    if (!m_radio) {
        m_last_error.store(kInvalidHandle);
        return -1;
    }
    if (frameStart) {
        m_send_count = 0;
        m_send_buffer[m_send_count++] = kFlag;
    }
    if (length == 0) return 0;
    uint32_t taken = 0;
    while (taken < length) {
        // The limit is tested before each byte, so at most 998 bytes are present when one is
        // added. An escape pair then makes 1000, which fits the buffer of 1003. A payload byte
        // 0x7E becomes 0x7D 0x5E.
        while (m_send_count < kSendFlushAt && taken < length) {
            const uint8_t b = bytes[taken++];
            if (b == kFlag || b == kEscape) {
                m_send_buffer[m_send_count++] = kEscape;
                m_send_buffer[m_send_count++] = static_cast<uint8_t>(b ^ kEscapeXor);
            } else {
                m_send_buffer[m_send_count++] = b;
            }
        }
        // The frame header waits for the payload, so that a frame leaves in one write.
        if (frameStart && m_send_count < kSendFlushAt) break;
        if (!FlushSendBuffer()) return -1;
    }
    return static_cast<int32_t>(length);
}

// ---- receiving ----

void CirronetLink::TrackCarrier() {
    // Acts on changes only. A link that is no longer running reads as having no carrier, so
    // stopping it also clears the carrier event.
    uint32_t state = 0;
    if (IsRunning())
        state = m_carrier_from_ring.load() != 0 ? m_radio->GetRingIndicator() : m_radio->GetCarrierDetect();
    state = state != 0 ? 1 : 0;
    if (state == m_carrier_state) return;
    static const char* const kFunction = "OrvStack::CirronetLink::ReceiveData";
    if (state == 1) {
        {
            // A pass through command mode must not cut into a frame being written.
            CLock lock(&m_send_lock);
            m_radio->UpdateSettingsOnConnected();
        }
        // Set only after the settings pass, because a user woken by this event starts to greet at
        // once.
        m_carrier_event.Set();
        m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, Carrier changed to connected", kFunction);
    } else {
        m_carrier_event.Reset();
        if (IsConnected()) {
            m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, Carrier disconnect while link was connected",
                          kFunction);
            // The result must be in place before the link goes down: RunPasses reads it as soon as
            // it is woken.
            SetResult(kResultPingLost);
            LinkDisconnected();
        } else {
            m_trace.Trace(kTraceId, kNoticeLevel, kNoEcho, "%s, Carrier disconnect while link was disconnected",
                          kFunction);
        }
    }
    m_carrier_state = state;
}

MonitoredLink::SendOutcome CirronetLink::SendPingFromTimer() {
    m_ping_wanted.store(true);
    // Not out yet: the entry looks again shortly, and finds it sent (or the link down).
    return SendOutcome::Busy;
}

void CirronetLink::EndLinkFromTimer(uint32_t result) {
    // Stored before the flag, so that the receive thread finds this result once it sees the
    // request.
    m_down_result.store(result);
    m_down_wanted.store(true);
}

void CirronetLink::ServeTimerRequests() {
    // A request to go down wins over a waiting ping, which is dropped with it.
    if (m_down_wanted.exchange(false)) {
        m_ping_wanted.store(false);
        if (IsConnected()) {
            const uint32_t result = m_down_result.load();
            if (result != kResultNone) SetResult(result);
            LinkDisconnected();
        }
        return;
    }
    // A ping that cannot be sent takes the link down as well.
    if (m_ping_wanted.exchange(false) && IsConnected() && !SendPingWaiting()) LinkDisconnected();
}

// Returns the bytes delivered (length unless a flag ended the frame first), 0 when the
// link stopped, -1 on a radio error. While hunting, a header read skips to the next flag;
// a flag with nothing delivered yet is skipped on a header read and, on a payload read,
// ends it at once (the next frame has begun: its bytes must not become this payload).
int32_t CirronetLink::ReceiveData(uint8_t* buffer, uint32_t length, bool frameStart, bool* endedEarly) {
    if (endedEarly) *endedEarly = false;
    if (!m_radio) {
        m_last_error.store(kInvalidHandle);
        return -1;
    }
    if (length == 0) {
        m_hunting = 1;
        return 0;
    }
    uint32_t delivered = 0;
    bool escaped = false;
    for (;;) {
        TrackCarrier();
        ServeTimerRequests();
        if (m_received == 0) {
            const uint32_t want = std::min(length - delivered, kBufferSize);
            uint32_t got = 0;
            if (m_radio->Read(want, m_receive_buffer, kReadWaitMs, &got)) {
                m_received = std::min(got, want);
            } else {
                const uint32_t error = platform::lastSerialError();
                if (error != 0 && error != platform::serialError::kIoPending) {
                    // A radio shut down by the link's own end is no radio error.
                    m_last_error.store(IsRunning() ? error : 0);
                    return IsRunning() ? -1 : 0;
                }
            }
        }
        if (!IsRunning()) {
            m_last_error.store(0);
            return 0;
        }
        if (m_received == 0) {
            if (delivered == length) {
                m_hunting = 1;
                return static_cast<int32_t>(delivered);
            }
            continue;
        }
        TouchLastReceive();
        uint32_t pos = 0;
        if (m_hunting != 0 && frameStart) {
            const uint8_t* flag = static_cast<const uint8_t*>(std::memchr(m_receive_buffer, kFlag, m_received));
            if (flag == nullptr) {
                m_received = 0;
                continue;
            }
            m_hunting = 0;
            pos = static_cast<uint32_t>(flag - m_receive_buffer);
        }
        bool cut = false;
        while (pos < m_received && delivered < length) {
            const uint8_t b = m_receive_buffer[pos++];
            if (escaped) {
                buffer[delivered++] = static_cast<uint8_t>(b ^ kEscapeXor);
                escaped = false;
            } else if (b == kEscape) {
                escaped = true;
            } else if (b == kFlag) {
                if (delivered == 0 && frameStart) continue;
                cut = true;
                break;
            } else {
                buffer[delivered++] = b;
            }
        }
        m_received -= pos;
        if (m_received != 0) std::memmove(m_receive_buffer, m_receive_buffer + pos, m_received);
        if (cut) {
            m_hunting = 0;
            if (endedEarly) *endedEarly = true;
            return static_cast<int32_t>(delivered);
        }
        if (delivered == length) {
            m_hunting = 1;
            return static_cast<int32_t>(delivered);
        }
    }
}

// Damaged frames are skipped and reading goes on; false means a stop, a radio error or a size
// beyond the frame's buffer. With a size of 114, the 14 header bytes already read are copied and
// the remaining 100 are read behind them.
bool CirronetLink::GetNextMessageFrame(TopStream& header, TopStreamPtr& data) {
    static const char* const kFunction = "OrvStack::CirronetLink::GetNextMessageFrame";
    for (;;) {
        const int32_t got = ReceiveData(header.GetBuffer(), kHeaderBytes, true);
        if (got <= 0) {
            if (got < 0 && !IsMarkedDown())
                m_trace.Trace(kTraceId, kErrorLevel, kTraceOnly, "%s: header read returned an errorcode: %d", kFunction,
                              GetLastErrorCode());
            return false;
        }
        if (static_cast<uint32_t>(got) < kHeaderBytes) continue;  // cut short by the next flag
        header.SetUsedSize(kHeaderBytes);
        header.SetPos(kSizeOffset);
        const uint32_t size = header.ReadUInt16();
        TopStreamPtr frame = FrameStream(std::max(size, OrvProtocol::OrvHeader::kSize));
        frame->Write(header.GetBuffer() + OrvProtocol::TcpHeader::kSize, OrvProtocol::OrvHeader::kSize);
        if (size <= OrvProtocol::OrvHeader::kSize) {
            data = std::move(frame);
            return true;
        }
        if (size > frame->GetCapacity()) {
            m_trace.Trace(kTraceId, kErrorLevel, kNoEcho, "%s, 0x%08x, FAILED!!!!!! ORV package is bigger than buffer.",
                          kFunction, Address());
            return false;
        }
        const uint32_t rest = size - OrvProtocol::OrvHeader::kSize;
        bool cut = false;
        const int32_t body = ReceiveData(frame->GetBuffer() + OrvProtocol::OrvHeader::kSize, rest, false, &cut);
        // Zero bytes with cut set is a frame whose payload was ended at once by a flag, which is
        // discarded below; zero without it means the link has stopped.
        if (body < 0 || (body == 0 && !cut)) {
            if (body < 0 && !IsMarkedDown())
                m_trace.Trace(kTraceId, kErrorLevel, kTraceOnly, "%s: buffer read returned an errorcode: %d", kFunction,
                              GetLastErrorCode());
            return false;
        }
        if (static_cast<uint32_t>(body) < rest) {
            m_trace.Trace(kTraceId, kErrorLevel, kTraceOnly,
                          "%s, Recieved frame is smaller than buffer size in header. Frame discarded. Frame size after "
                          "header: %d Expected size after header: %d",
                          kFunction, body, rest);
            continue;
        }
        frame->SetUsedSize(size);
        data = std::move(frame);
        return true;
    }
}

}  // namespace OrvStack
