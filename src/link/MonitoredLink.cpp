#include "link/MonitoredLink.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "wire/FiHeader.h"
#include "wire/TcpHeader.h"
#include "platform/Clock.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {
namespace {

std::atomic<uint32_t> g_link_counter{0};

// Measures how long one upward delivery takes; an over-long one is worth a console line
// because it holds up everything behind it on the receive thread.
// One clock read at each end, and none without a threshold: it runs for every frame.
class Stopwatch {
public:
    // Runs for every received packet: the coarse tick count is ample for a threshold of
    // the remote time-out, and much cheaper than the precise clock.
    Stopwatch(const wchar_t* name, uint32_t thresholdMs)
        : m_name(name), m_threshold(thresholdMs), m_start(thresholdMs != 0 ? platform::coarseTickCount() : 0) {}
    ~Stopwatch() {
        if (m_threshold == 0) return;
        const uint32_t measured = platform::coarseTickCount() - m_start;
        if (measured > m_threshold)
            runtime::ConsoleLine(L"<ST> %s - Duration: %f, Started Tick: %d\r\n", m_name, static_cast<double>(measured),
                                 m_start);
    }

private:
    const wchar_t* m_name;
    uint32_t m_threshold;
    uint32_t m_start;
};

}  // namespace

MonitoredLink::MonitoredLink(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network,
                             LinkCallback* owner, uint32_t side, uint8_t lenientHeaders, uint8_t maximumVersion,
                             uint8_t priorityType)
    : MonitoredLinkBase("MonitoredLink", g_link_counter.fetch_add(1) + 1, name, traceHandler, std::move(network), owner,
                        side, priorityType),
      m_greeting(m_trace, Address(), side == kAnsweringSide, maximumVersion),
      m_lenient(lenientHeaders) {}

// Stop has run in the derived destructor (it needs the transport, which is gone by now).
MonitoredLink::~MonitoredLink() = default;

using LockPolicy = FrameWriter::LockPolicy;
using WriteMode = FrameWriter::Mode;

void MonitoredLink::Receive(NetworkQueuePtr, TopStreamPtr& data, uint32_t id) {
    if (!IsConnected()) return;
    // A stream transport writes a run of queued packages in about the time of one.
    const WriteMode mode = GathersQueuedFrames() ? WriteMode::Gather : WriteMode::Whole;
    WriteFrame(OrvProtocol::FrameKind::OrvPacket, m_greeting.Version(), data, id, LockPolicy::Wait, mode,
               m_greeting.WriteBoundMs());
}

bool MonitoredLink::ReceiveDirect(NetworkQueuePtr, TopStreamPtr& data, uint32_t id) {
    // A link that is not up reports and drops the package on its queue thread, as before.
    if (!IsConnected()) return false;
    return WriteFrame(OrvProtocol::FrameKind::OrvPacket, m_greeting.Version(), data, id, LockPolicy::TryBriefly,
                      WriteMode::Now, m_greeting.WriteBoundMs()) != SendOutcome::Busy;
}

void MonitoredLink::Flush() {
    WritePending();
}

void MonitoredLink::OnQueueIdle() {
    WritePending();
}

void MonitoredLink::WritePending() {
    const uint32_t bound = m_greeting.WriteBoundMs();
    const FrameWriter::Result result = m_writer.Write({}, LockPolicy::Wait, WriteMode::PendingOnly, bound);
    if (result.outcome == SendOutcome::Failed) AfterFailedWrite(result, bound);
}

void MonitoredLink::OnFrame(bool, uint8_t, uint8_t, const TopStream&) {}

bool MonitoredLink::Send(uint8_t kind, uint8_t version, TopStreamPtr data, uint32_t tag) {
    static const char* const kFunction = "OrvStack::MonitoredLink::Send";
    if (kind == OrvProtocol::FrameKind::OrvPacket && !IsConnected()) {
        runtime::ConsoleLine(L"%S, 0x%08x, Failed to send, not ready yet\r\n", kFunction, Address());
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x: Failed to send, not ready yet", kFunction, Address());
        return false;
    }
    return WriteFrame(kind, version, data, tag, LockPolicy::Wait, WriteMode::Whole, m_greeting.WriteBoundMs()) ==
           SendOutcome::Sent;
}

MonitoredLink::SendOutcome MonitoredLink::WriteFrame(uint8_t kind, uint8_t version, const TopStreamPtr& data,
                                                     uint32_t tag, LockPolicy lock, WriteMode mode, uint32_t boundMs) {
    static const char* const kFunction = "OrvStack::MonitoredLink::Send";
    const uint32_t now = platform::tickCount();
    uint32_t size = 0;
    if (mode == WriteMode::Now) {
        // A package too short or too long for its size field is reported where it is queued.
        data->SetPos(OrvProtocol::OrvHeader::kSizeOffset);
        size = data->ReadUInt16();
        if (size < OrvProtocol::OrvHeader::kSize || size > data->GetCapacity()) return SendOutcome::Busy;
    } else if (!ReadPackageSize(*data, kFunction, &size)) {
        return SendOutcome::Failed;
    }
    FrameWriter::Frame frame;
    frame.kind = kind;
    frame.version = version;
    frame.tag = tag;
    frame.payload = data->GetBuffer();
    frame.size = size;
    const FrameWriter::Result result = m_writer.Write(frame, lock, mode, boundMs);
    if (result.outcome == SendOutcome::Failed) {
        AfterFailedWrite(result, boundMs);
    } else if (result.outcome == SendOutcome::Sent) {
        SetLastSend(now);
        // The rest goes before any other frame; the queue thread writes it unless another
        // writer comes first.
        if (result.cutShort) {
            if (const NetworkQueuePtr queue = GetReceiveQueue())
                queue->EnqueueCommand(QueueMessage::kCommandFlush, nullptr, nullptr, QueueMessage::kNever);
        }
        OnFrame(true, result.kindByte, version, *data);
    }
    return result.outcome;
}

int32_t MonitoredLink::SendFrameNow(const uint8_t*, const uint8_t*, uint32_t) {
    return 0;
}

void MonitoredLink::AfterFailedWrite(const FrameWriter::Result& result, uint32_t boundMs) {
    static const char* const kFunction = "OrvStack::MonitoredLink::Send";
    if (result.stalled) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho,
                      "%s, 0x%08x, SendData stalled: the other end took nothing for %u ms. Closing connection.",
                      kFunction, Address(), boundMs);
        OnWriteStalled();
    } else {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, SendData failed. (e: 0x%08x)", kFunction, Address(),
                      result.error);
    }
}

void MonitoredLink::OnWriteStalled() {
    // Not the down step itself: this may run on the node's queue thread, whose queue the
    // down step disables. Closing ends the receive thread, and its end takes the link down.
    // A link already on its way down (a Goodbye that found no room) keeps its result.
    if (!ClearRunning()) return;
    SetResult(kResultPingLost);
    CloseConnection();
}

bool MonitoredLink::SendFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) {
    for (uint32_t sent = 0; sent < OrvProtocol::TcpHeader::kSize;) {
        const int32_t n = SendData(header + sent, OrvProtocol::TcpHeader::kSize - sent, true);
        if (n < 0) return false;
        sent += static_cast<uint32_t>(n);
    }
    for (uint32_t sent = 0; sent < size;) {
        const int32_t n = SendData(payload + sent, size - sent, false);
        if (n < 0) return false;
        sent += static_cast<uint32_t>(n);
    }
    return true;
}

MonitoredLink::SendOutcome MonitoredLink::SendControl(uint8_t code, uint8_t version, LockPolicy lock,
                                                      WriteMode mode, uint32_t boundMs) {
    TopStreamPtr s = m_pool.Get();
    const uint32_t pos = s->GetPos();
    m_greeting.BuildMessage(code, *s);
    s->SetPos(pos);
    const uint32_t bound = m_greeting.WriteBoundMs();
    return WriteFrame(OrvProtocol::FrameKind::Control, version, s, 0, lock, mode,
                      boundMs != 0 ? std::min(boundMs, bound) : bound);
}

void MonitoredLink::SendGoodbye(LockPolicy lock, uint32_t boundMs) {
    SendControl(OrvProtocol::MonitorCode::Goodbye, m_greeting.Version(), lock, WriteMode::Whole, boundMs);
}

MonitoredLink::SendOutcome MonitoredLink::SendPingFromTimer() {
    return SendControl(OrvProtocol::MonitorCode::LinkOk, m_greeting.Version(), LockPolicy::TryBriefly,
                       WriteMode::Now);
}

bool MonitoredLink::SendPingWaiting() {
    // Busy: a frame is on its way out, which is as good as a ping.
    if (SendControl(OrvProtocol::MonitorCode::LinkOk, m_greeting.Version(), LockPolicy::Try) != SendOutcome::Failed)
        return true;
    ReportPingFailed();
    return false;
}

void MonitoredLink::EndLinkFromTimer(uint32_t result) {
    // As a stalled write: not the down step itself, which disables the link's queue and
    // tells the owner; closing ends the receive thread, and its end takes the link down.
    if (!ClearRunning()) return;
    if (result != kResultNone) SetResult(result);
    CloseConnection();
}

void MonitoredLink::SendGreet(uint32_t interval) {
    if (IsConnected()) return;
    // Never waits for the wire: behind a frame on its way out, or into a radio that takes
    // nothing, the pass that greets (and the teardown that joins it) would wait the whole
    // write bound. A Greet not sent now goes with the next pass.
    CCritLock lock(&m_send_lock);
    if (!lock.TryLock()) return;
    if (!m_greeting.GreetDue(platform::tickCount(), interval)) return;
    if (SendControl(OrvProtocol::MonitorCode::Greet, 0, LockPolicy::Try, WriteMode::Whole, kGreetBoundMs) ==
        SendOutcome::Sent)
        m_greeting.NoteGreetSent(platform::tickCount());
}

void MonitoredLink::ResetCounters() {
    m_writer.ResetCounter();
    m_input.expectedCounter = 0;
}

bool MonitoredLink::ShutDown() {
    if (!ClearRunning()) return false;
    if (IsConnected()) {
        // Only when the wire is free, and briefly: a write in progress may be one the other
        // end never takes, and closing is what ends it.
        SendGoodbye(LockPolicy::Try, kGoodbyeBoundMs);
    }
    CloseConnection();
    return true;
}

void MonitoredLink::ReceiveThread() {
    static const char* const kFunction = "OrvStack::MonitoredLink::ReceiveThread";
    TopStream header(OrvProtocol::kFrameLeadSize);
    if (GetSide() == kAnsweringSide) SendControl(OrvProtocol::MonitorCode::WhoAreYou, m_greeting.Version());
    // The frames of one read wake the layer above's thread once per run, not each; the
    // wake is given before this thread may block or write (a control message).
    NetworkQueue::WakeBatch wakes;
    m_input.readAhead.Restore();  // a link that parked gave it back
    while (IsRunning()) {
        if (GatherEvent()) continue;
        // Whatever comes next goes up behind the events gathered before it.
        HandUpGathered();
        if (!m_input.readAhead.HasWholeFrame()) {
            wakes.Flush();
            if (!m_input.leftFrame) {
                const ReadAheadResult more = ReadAheadMore();
                if (more == ReadAheadResult::Ended) break;
                if (more == ReadAheadResult::Read) continue;
                if (more == ReadAheadResult::Idle) {
                    // Quiet for a while: the thread goes, the link stays up.
                    if (TryPark()) return;
                    continue;
                }
            }
        }
        TopStreamPtr data;  // the last frame's stream is left to whoever holds it now
        OrvProtocol::TcpHeader frame;
        FrameStage stage = FrameStage::Unchecked;
        if (m_input.leftFrame) {
            // Read by a caller and left here, at the stage it got to.
            data = std::move(m_input.leftFrame);
            frame = m_input.leftHeader;
            stage = m_input.leftStage;
        } else {
            if (!GetNextMessageFrame(header, data)) break;
            header.SetPos(0);
            frame.ParseBinaryStream(header);
        }
        std::string report;
        if (stage != FrameStage::Unchecked || CheckMonitorHeader(frame, m_input.expectedCounter, report)) {
            if (stage == FrameStage::Unchecked) FrameAccepted();
            if (m_input.discarded != 0) {
                m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: %d frames discarded due to invalid monitored header.",
                              kFunction, m_input.discarded);
                m_input.discarded = 0;
            }
            m_handed_direct = false;
            if (stage != FrameStage::Recorded) OnFrame(false, frame.kindByte, frame.version, *data);
            if (frame.Kind() != OrvProtocol::FrameKind::OrvPacket) wakes.Flush();
            if (HandleFrame(frame, data)) break;
            if (!m_input.readAhead.HasWholeFrame()) wakes.Flush();
            OfferInputAfterResponse(m_input.readAhead.Empty());
        } else {
            FrameRejected();
            m_trace.Trace(kTraceId, kNoticeLevel, kEcho, "%s", report);
            if (m_lenient != 0) {
                ++m_input.discarded;
            } else if (ShutDown()) {
                m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Received invalid header. Closing connection.",
                              kFunction);
            }
        }
    }
    // Stopped with events gathered: they go up as frames read before the stop always did.
    HandUpGathered();
}

bool MonitoredLink::MayPark() const {
    return m_input.readAhead.Empty() && !m_input.leftFrame && m_input.discarded == 0 && !m_gathered;
}

void MonitoredLink::OnParking() {
    m_input.readAhead.Release();
    m_pool.ReleaseIdle();
    // Runs the layer above still holds stay with it; the rest go.
    m_runs.erase(std::remove_if(m_runs.begin(), m_runs.end(),
                                [](const std::shared_ptr<PacketRun>& run) { return run.use_count() < 2; }),
                 m_runs.end());
}

bool MonitoredLink::GatherEvent() {
    using OrvProtocol::OrvHeader;
    FrameReadBuffer& ahead = m_input.readAhead;
    // A frame left by a caller, or earlier frames still to report, go the usual way.
    if (m_input.leftFrame || m_input.discarded != 0 || !ahead.HasWholeFrame() || !IsConnected()) return false;
    const uint8_t* const lead = ahead.Front();
    OrvProtocol::TcpHeader frame;
    frame.low = lead[0];
    frame.high = lead[1];
    frame.kindByte = lead[2];
    frame.version = lead[3];
    if (frame.Kind() != OrvProtocol::FrameKind::OrvPacket) return false;
    const uint8_t* const packet = lead + OrvProtocol::TcpHeader::kSize;
    const uint32_t size = static_cast<uint32_t>(packet[OrvHeader::kSizeOffset]) |
                          (static_cast<uint32_t>(packet[OrvHeader::kSizeOffset + 1]) << 8);
    // Only D-Events: a response keeps its way straight to the request waiting for it.
    if (size < OrvHeader::kSize + OrvProtocol::FiHeader::kSize || (packet[1] & OrvHeader::kRouterType) != 0 ||
        packet[OrvHeader::kSize + 1] != OrvProtocol::FiMessageType::DEvent)
        return false;
    if (m_gathered && size > m_gathered->Room()) HandUpGathered();
    if (!m_gathered) m_gathered = FreshRun();
    if (size > m_gathered->Room()) return false;  // longer than a run holds
    std::string report;
    // A frame that fails is the usual way's to report and discard.
    if (!CheckMonitorHeader(frame, m_input.expectedCounter, report)) return false;
    FrameAccepted();
    m_handed_direct = false;
    m_gathered->Append(packet, size);
    m_gathered_frame.Show(m_gathered->Bytes(m_gathered->Count() - 1), size);
    ahead.Skip(OrvProtocol::TcpHeader::kSize + size);
    OnFrame(false, frame.kindByte, frame.version, m_gathered_frame);
    m_gathered_frame.Show(nullptr, 0);
    return true;
}

void MonitoredLink::HandUpGathered() {
    if (!m_gathered || m_gathered->Empty()) return;
    Stopwatch watch(L"Callback processing, is TOO slow!!!!!!!!!!!!", m_greeting.NegotiatedRemoteMs());
    if (m_gathered->Count() == 1) {
        // Alone it costs less as the package it would have been; the run is reused.
        const uint32_t size = m_gathered->At(0).size;
        TopStreamPtr data = FrameStream(size);
        data->Write(m_gathered->Bytes(0), size);
        m_gathered->Reset();
        OnReceivedMonitoredData(0, data);
        return;
    }
    m_runs_handed_up.fetch_add(1);
    HandUpRun(std::move(m_gathered));  // the next event takes a run again
}

std::shared_ptr<PacketRun> MonitoredLink::FreshRun() {
    for (const std::shared_ptr<PacketRun>& kept : m_runs) {
        if (kept.use_count() != 1) continue;
        // Copying the reference is an acquiring update of the count: what the last holder
        // did with the run happens before it is filled again.
        std::shared_ptr<PacketRun> run = kept;
        run->Reset();
        return run;
    }
    const uint32_t capacity = std::min(ReadAhead().Capacity(), kRunCapacity);
    auto run = std::make_shared<PacketRun>(capacity, OrvProtocol::OrvHeader::kSize + OrvProtocol::FiHeader::kSize);
    if (m_runs.size() < kRunsKept) m_runs.push_back(run);
    return run;
}

bool MonitoredLink::HandleFrame(const OrvProtocol::TcpHeader& frame, TopStreamPtr& data) {
    const uint8_t kind = frame.Kind();
    if (kind == OrvProtocol::FrameKind::Control) return HandleControlMessage(data);
    if (kind == OrvProtocol::FrameKind::OrvPacket) HandleOrvMessage(frame.kindByte, data);
    return false;
}

CallerStep MonitoredLink::ReadBufferedForWaiter() {
    while (m_input.readAhead.HasWholeFrame()) {
        const CallerStep step = HandleFrameForWaiter();
        if (step != CallerStep::Keep) return step;
    }
    return CallerStep::Keep;
}

CallerStep MonitoredLink::HandleFrameForWaiter() {
    TopStreamPtr data;
    if (!GetNextMessageFrame(m_input.callerLead, data)) return DecideForCaller(CallerMeets::EndOfStream, false, 0).step;
    m_input.callerLead.SetPos(0);
    OrvProtocol::TcpHeader frame;
    frame.ParseBinaryStream(m_input.callerLead);
    const auto decide = [&](CallerMeets met) {
        const CallerDecision decision = DecideForCaller(met, IsConnected(), 0);
        if (decision.step == CallerStep::HandBack) {
            m_input.leftFrame = std::move(data);
            m_input.leftHeader = frame;
            m_input.leftStage = decision.stage;
        }
        return decision.step;
    };
    std::string report;
    // A frame that fails its check (it changes nothing then) is the receive thread's to
    // report and discard, and so is the report of frames discarded before.
    if (m_input.discarded != 0 || !CheckMonitorHeader(frame, m_input.expectedCounter, report))
        return decide(CallerMeets::FailedCheck);
    FrameAccepted();
    const uint8_t kind = frame.Kind();
    CallerMeets met = CallerMeets::OtherFrame;
    if (kind == OrvProtocol::FrameKind::OrvPacket) {
        met = CallerMeets::OrvPacket;
    } else if (kind == OrvProtocol::FrameKind::Control) {
        const bool ping = data->GetUsedSize() > 0 && data->GetBuffer()[0] == OrvProtocol::MonitorCode::LinkOk;
        met = ping ? CallerMeets::Ping : CallerMeets::OtherControl;
    }
    if (decide(met) != CallerStep::Keep) return CallerStep::HandBack;
    OnFrame(false, frame.kindByte, frame.version, *data);
    if (kind == OrvProtocol::FrameKind::Control)
        return HandleControlMessage(data) ? CallerStep::HandBack : CallerStep::Keep;
    bool direct = false;
    // Never waits for room above: that wait is the receive thread's.
    if (OfferReceivedData(data, 0, &direct)) return CallerStep::Keep;
    return decide(CallerMeets::HeldBack);
}

bool MonitoredLink::HandleControlMessage(TopStreamPtr& data) {
    const LinkGreeting::Reply reply = m_greeting.Receive(*data, platform::tickCount());
    if (reply.resetCounters) ResetCounters();
    switch (reply.change) {
        case LinkGreeting::Change::Refused:
            SetResult(reply.result);
            return true;
        case LinkGreeting::Change::Up:
            LinkConnected();
            break;
        case LinkGreeting::Change::Down:
            LinkDisconnected();
            break;
        case LinkGreeting::Change::None:
            break;
    }
    if (reply.answer != 0) SendControl(reply.answer, m_greeting.Version());
    return false;
}

void MonitoredLink::HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data) {
    static const char* const kFunction = "OrvStack::MonitoredLink::HandleOrvMessage";
    try {
        if (!IsConnected()) {
            m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s: Received ORV package when not connected!!", kFunction);
            SendGoodbye();
            return;
        }
        Stopwatch watch(L"Callback processing, is TOO slow!!!!!!!!!!!!", m_greeting.NegotiatedRemoteMs());
        OnReceivedMonitoredData(kindByte, data);
    } catch (const std::exception& e) {
        m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s : dropping package and continue",
                      kFunction, e.what());
    }
}

void MonitoredLink::OnLinkUp() {
    m_greeting.ForgetLastGreet();
    StartPings();
}

void MonitoredLink::OnLinkDown() {
    m_greeting.ForgetLastGreet();
    // Before the transport closes and the queue goes; a check in progress never waits,
    // so neither does this for long.
    StopPings();
}

void MonitoredLink::StopWorkers() {
    StopPings();
}

void MonitoredLink::StopPings() {
    m_pings.Stop();
}

void MonitoredLink::StartPings() {
    m_pings.Start([this](uint32_t* interval, uint32_t* limit) {
        // A link being stopped starts no pings: Stop may already have stopped them.
        if (!IsRunning()) return false;
        const OrvProtocol::MonitorTimeout t = GetNegotiated();
        if (t.remote == 0 || t.local == 0) {
            m_trace.Trace(
                kTraceId, kNoticeLevel, kEcho,
                "%s, 0x%08x, LinkId: %d, Node: %S : Exited due to incorrect timeout values at startup. Local: %d "
                "Remote: %d Lost: %d",
                "OrvStack::MonitoredLink::PingThread", Address(), GetLinkId(), GetName(), t.local, t.remote, t.lost);
            return false;
        }
        *interval = t.local;
        *limit = t.remote + t.lost;
        StartClocks(platform::tickCount());
        return true;
    });
}

void MonitoredLink::ReportPingFailed() {
    if (!IsMarkedDown())
        runtime::ConsoleLine(L"%s, 0x%08x,LinkId (%d) :Failed to send LinkOk. Bail\r\n",
                             L"OrvStack::MonitoredLink::PingThread", Address(), GetLinkId());
    m_trace.Trace(kTraceId, kErrorLevel, kEcho, "%s, 0x%08x, LinkId: %d, Node: %S : Failed to send PING. Bail",
                  "OrvStack::MonitoredLink::PingThread", Address(), GetLinkId(), GetName());
}

void MonitoredLink::PingedLink::FellSilent(uint32_t limitMs) {
    MonitoredLink& l = m_link;
    // The console line and the report carry the same text.
    const std::string text = runtime::FormatNarrow(
        "%s, 0x%08x, LinkId: %d, Node: %S : CloseConnection since we are not getting ping! (timeout=%d)",
        "OrvStack::MonitoredLink::PingThread", l.Address(), l.GetLinkId(), l.GetName(), limitMs);
    runtime::ConsoleLine(L"%S\r\n", text);
    l.m_trace.TraceText(kTraceId, kErrorLevel, kEcho, text);
    l.EndLinkFromTimer(kResultPingLost);
}

void MonitoredLink::PingedLink::PingFailed() {
    m_link.ReportPingFailed();
    m_link.EndLinkFromTimer(kResultNone);
}

void MonitoredLink::PingedLink::CheckFailed(const char* what) {
    static const char* const kFunction = "OrvStack::MonitoredLink::PingThread";
    if (what != nullptr)
        m_link.m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: %s", kFunction, what);
    else
        m_link.m_trace.Trace(kTraceId, kErrorLevel, kEcho, "Caught exception in %s: Unknown", kFunction);
}

}  // namespace OrvStack
