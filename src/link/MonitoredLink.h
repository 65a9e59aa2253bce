#pragma once
// The lowest stack node over a stream transport. It frames ORV packets and its own
// control messages, runs the greeting (identity check, time-out and version negotiation,
// session token) with the other end, pings, declares the link lost when the other end
// falls silent, and tells its owner when the link comes up and goes down. A derived class
// supplies the transport (read one frame, write bytes, close). The link keeps the receive
// loop; its owned parts do the rest: FrameWriter writes, LinkPings pings, LinkGreeting
// decides each step of the greeting, StreamInput holds what belongs to reading.
//
// Threads: the receive thread (above normal priority) reads frames, handles control
// messages and hands packets up; the ping entry on the process's shared timer thread
// (runtime/TimerService.h) pings and watches the silence limit, never waiting for the
// wire; the node's queue thread sends the packets of the node above through Receive. The
// owner's thread constructs, activates, stops and destroys the link. No thread waits on
// the transport without a bound: a write waits at most the silence limit, a ping never
// queues behind a frame being written, and Stop closes before it waits. LinkReady and
// LinkFailed on the owner arrive on the receive or queue thread, never the timer's.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "link/FrameReadBuffer.h"
#include "link/FrameWriter.h"
#include "link/LinkGreeting.h"
#include "link/LinkPings.h"
#include "link/MonitoredLinkBase.h"
#include "routing/PacketRun.h"
#include "wire/MonitoringMessages.h"
#include "wire/TcpHeader.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"

namespace OrvStack {

class HandleTraceCallback;

class MonitoredLink : public MonitoredLinkBase {
public:
    enum Result : uint32_t {
        kResultNone = 0,
        kResultWrongInstrument = LinkGreeting::kResultWrongInstrument,
        kResultSessionMismatch = LinkGreeting::kResultSessionMismatch,
        kResultPingLost = 3,
        kResultException = 4,
    };
    static constexpr uint32_t kNodeType = 8;

    MonitoredLink(const wchar_t* name, HandleTraceCallback* traceHandler, NetworkQueuePtr network, LinkCallback* owner,
                  uint32_t side, uint8_t lenientHeaders, uint8_t maximumVersion, uint8_t priorityType);
    ~MonitoredLink() override;

    using NetworkNode::Send;

    // NetworkNode
    void Receive(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    // The sender's thread writes the frame itself when the wire takes it at once.
    bool ReceiveDirect(NetworkQueuePtr source, TopStreamPtr& data, uint32_t id) override;
    // Writes what a direct send left pending.
    void Flush() override;
    // Writes the frames gathered from a run of queued packages.
    void OnQueueIdle() override;
    uint32_t GetNodeType() override { return kNodeType; }

    // Reads one frame: the 4 frame-header bytes and the 14 payload-header bytes into
    // header, then the whole payload into a stream of its size (FrameStream), which it
    // hands over in data. Sets last receive whenever bytes arrive. False ends the receive
    // thread.
    virtual bool GetNextMessageFrame(TopStream& header, TopStreamPtr& data) = 0;
    // Reads what the transport has into the read-ahead bytes (ReadAhead), waiting for some,
    // before the next frame is taken: so a read's first event joins the run of the events
    // behind it. UsualWay: nothing was read (the transport keeps no read-ahead bytes, or
    // they are full of a frame too long for them); Ended: the stream ended or failed,
    // reported as GetNextMessageFrame reports it.
    // Idle: nothing came for the idle read limit (see MonitoredLinkBase::SetParking).
    enum class ReadAheadResult : uint8_t { Read, UsualWay, Ended, Idle };
    virtual ReadAheadResult ReadAheadMore() { return ReadAheadResult::UsualWay; }
    // Writes one frame: the 4 frame-header bytes, then size payload bytes. False when the
    // transport failed (GetLastErrorCode says why). Runs under the send lock. By default
    // SendData with frameStart for the header, then SendData for the payload, each until
    // all has gone; a transport that can write both in one call overrides it.
    // A write waits at most WriteBoundMs() for the transport to take anything; one that
    // could not move on in that time calls NoteWriteStalled() and fails.
    virtual bool SendFrame(const uint8_t* header, const uint8_t* payload, uint32_t size);
    // Writes as much of one frame as the transport takes without waiting: the bytes taken
    // from header and payload together (0 when it would have to wait), or -1 when the
    // transport failed. The default takes nothing: such a link always writes from its
    // queue thread.
    virtual int32_t SendFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size);
    // Whether the queue thread may keep the frames of a run of queued packages back and
    // write them together (with SendData) when the run ends: for a stream transport, where
    // one write of many frames costs about what one frame does.
    virtual bool GathersQueuedFrames() const { return false; }

    // The ranges of offered time-outs, the write bound before the handshake and the
    // Greets' slack are the greeting's (LinkGreeting).
    static constexpr uint32_t kMinRemoteMs = LinkGreeting::kMinRemoteMs;
    static constexpr uint32_t kMinLocalMs = LinkGreeting::kMinLocalMs;
    static constexpr uint32_t kMaxTimeoutMs = LinkGreeting::kMaxTimeoutMs;
    static constexpr uint32_t kDefaultWriteBoundMs = LinkGreeting::kDefaultWriteBoundMs;
    static constexpr uint32_t kGreetSlackMs = LinkGreeting::kGreetSlackMs;
    // How long a Goodbye on the way out may take, and a Greet wait for the transport.
    static constexpr uint32_t kGoodbyeBoundMs = 200;
    static constexpr uint32_t kGreetBoundMs = 500;

    // What this end offers, and the identities (see LinkGreeting).
    void SetTimeouts(uint32_t local, uint32_t remote, uint32_t lost) { m_greeting.SetTimeouts(local, remote, lost); }
    void SetExpectedPeer(const std::string& name, uint32_t sessionId) { m_greeting.SetExpectedPeer(name, sessionId); }
    void SetServerInfo(const std::string& text, uint16_t value) { m_greeting.SetServerInfo(text, value); }
    void SetOwnIdentity(const std::string& name, uint32_t sessionId) { m_greeting.SetOwnIdentity(name, sessionId); }
    void GetPeerIdentity(std::string& name, uint32_t& sessionId) { m_greeting.GetPeerIdentity(name, sessionId); }
    void GetServerInfo(std::string& text, uint16_t& value) { m_greeting.GetServerInfo(text, value); }

    // Writes a frame within the write bound, waiting for the send lock.
    bool Send(uint8_t kind, uint8_t version, TopStreamPtr data, uint32_t tag);
    using SendOutcome = FrameWriter::Outcome;
    void SendGreet(uint32_t interval);

    // What the link runs with (for owners and tests).
    OrvProtocol::MonitorTimeout GetNegotiated() { return m_greeting.GetNegotiated(); }
    uint8_t GetVersion() const { return m_greeting.Version(); }
    // For simulators: the pings keep watching the other end but send nothing.
    void SetPingsSuppressed(bool suppressed) { m_pings.SetSuppressed(suppressed); }
    // How many writes carried more than one gathered frame (for tests).
    uint32_t GatheredWrites() const { return m_writer.GatheredWrites(); }
    // How many runs of events read together went up as one item (for tests).
    uint32_t RunsHandedUp() const { return m_runs_handed_up.load(); }

protected:
    // Reading for waiters (see MonitoredLinkBase): a reading caller takes ORV packets and
    // pings; anything else goes back to the receive thread with the input. The transport
    // reads into ReadAhead for the caller (ReadForWaiter hands back also when it is full
    // without a whole frame), so that GetNextMessageFrame returns without waiting while a
    // whole frame is there.
    CallerStep ReadBufferedForWaiter() override;
    // The bytes a transport reads ahead of the frames it hands over (whoever reads owns
    // them; a transport that reads whole frames itself leaves it empty).
    FrameReadBuffer& ReadAhead() { return m_input.readAhead; }

    // Called for every frame written or accepted (after its checks), for diagnostics.
    virtual void OnFrame(bool sent, uint8_t kindByte, uint8_t version, const TopStream& data);

    void SendGoodbye(FrameWriter::LockPolicy lock = FrameWriter::LockPolicy::Wait, uint32_t boundMs = 0);
    // The write bound of the frame being written (under the send lock).
    uint32_t WriteBoundMs() const { return m_writer.Bound(); }
    // The transport could not write within the bound (under the send lock).
    void NoteWriteStalled() { m_writer.NoteStalled(); }

    void ReceiveThread() override;
    // Parks only with nothing read ahead, left by a caller, gathered or still to report.
    bool MayPark() const override;
    // Lets go of the read-ahead bytes, the streams and the runs nobody holds.
    void OnParking() override;
    void OnLinkUp() override;
    void OnLinkDown() override;
    void StopWorkers() override;
    // A stream link says Goodbye before it closes, if it is up.
    bool ShutDown() override;

    // What the ping entry asks of the link from the shared timer thread, which never
    // waits. A link over a socket writes the ping without waiting (Busy: it would have
    // to wait, so the wire is busy) and ends a lost link by closing its connection, so
    // that the receive thread ends and takes the link down; result (unless kResultNone)
    // is what the link ends with. A link that can do neither (the radio writes only with
    // a wait and keeps its transport open) hands both to its own thread, which then
    // calls SendPingWaiting and the down step itself.
    virtual SendOutcome SendPingFromTimer();
    virtual void EndLinkFromTimer(uint32_t result);
    // A ping written within the write bound, for a link's own thread. False when it could
    // not be written, reported as the ping entry reports it: the link is to go down.
    bool SendPingWaiting();

private:
    void ReportPingFailed();

    // Does what the greeting decided on a control message: true ends the receive loop.
    bool HandleControlMessage(TopStreamPtr& data);
    void HandleOrvMessage(uint8_t kindByte, TopStreamPtr& data);
    // A frame that passed its header check, on the receive thread: true ends the loop.
    bool HandleFrame(const OrvProtocol::TcpHeader& frame, TopStreamPtr& data);
    // What a reading caller does with one whole buffered frame: HandBack hands the input
    // (and the frame, if it took one) back to the receive thread.
    CallerStep HandleFrameForWaiter();

    void StartPings();
    void StopPings();

    // Every frame of the link leaves through here (see FrameWriter): the package's size
    // field is checked (a write now leaves a bad one to the queue thread, Busy, which
    // reports it), the frame written, and afterwards the last send set, a cut frame's rest
    // handed to the queue thread (flush command), the frame passed to OnFrame, or a
    // failure reported and a stalled write ended.
    SendOutcome WriteFrame(uint8_t kind, uint8_t version, const TopStreamPtr& data, uint32_t tag,
                           FrameWriter::LockPolicy lock, FrameWriter::Mode mode, uint32_t boundMs);
    // Writes the writer's pending bytes (a cut frame's rest, gathered frames).
    void WritePending();
    // What a failed write leaves to do: its trace line, and the end of a stalled link.
    void AfterFailedWrite(const FrameWriter::Result& result, uint32_t boundMs);
    // A write that could not go on ends the connection without a Goodbye; the receive
    // thread then takes the link down.
    void OnWriteStalled();
    // A control message with its body as the greeting has it now.
    SendOutcome SendControl(uint8_t code, uint8_t version, FrameWriter::LockPolicy lock = FrameWriter::LockPolicy::Wait,
                            FrameWriter::Mode mode = FrameWriter::Mode::Whole, uint32_t boundMs = 0);
    void ResetCounters();

    // The writer's way to this link's transport hooks.
    class WriterTransport final : public FrameWriter::Transport {
    public:
        explicit WriterTransport(MonitoredLink& link) : m_link(link) {}
        int32_t WriteBytes(const uint8_t* bytes, uint32_t length, bool frameStart) override {
            return m_link.SendData(bytes, length, frameStart);
        }
        bool WriteFrame(const uint8_t* header, const uint8_t* payload, uint32_t size) override {
            return m_link.SendFrame(header, payload, size);
        }
        int32_t WriteFrameNow(const uint8_t* header, const uint8_t* payload, uint32_t size) override {
            return m_link.SendFrameNow(header, payload, size);
        }
        uint32_t LastError() override { return m_link.GetLastErrorCode(); }

    private:
        MonitoredLink& m_link;
    };
    WriterTransport m_writer_transport{*this};
    FrameWriter m_writer{m_send_lock, m_writer_transport, kDefaultWriteBoundMs};
    LinkGreeting m_greeting;

    const uint8_t m_lenient;
    // Everything that belongs to reading the stream: it goes with the input to whoever
    // holds it, the receive thread or a reading caller (LinkInput.h).
    struct StreamInput {
        FrameReadBuffer readAhead;
        uint16_t expectedCounter = 0;
        uint16_t discarded = 0;  // frames that failed their check since the last report
        // A frame a caller read and left to the receive thread, and how far it got.
        TopStreamPtr leftFrame;
        OrvProtocol::TcpHeader leftHeader;
        FrameStage leftStage = FrameStage::Unchecked;
        TopStream callerLead{OrvProtocol::kFrameLeadSize};  // a reading caller's frame lead
    };
    StreamInput m_input;

    // D-Events read together go up as one run (routing/PacketRun.h), copied once from the
    // read-ahead bytes; anything else, and whatever a reading caller reads, goes up alone.
    // Receive thread only.
    // Takes the next buffered frame into the run when it is an event that passes its
    // check; false leaves it to the usual way.
    bool GatherEvent();
    // Hands the run up (a run of one goes up as a package of its own).
    void HandUpGathered();
    std::shared_ptr<PacketRun> FreshRun();
    std::shared_ptr<PacketRun> m_gathered;
    std::vector<std::shared_ptr<PacketRun>> m_runs;  // for reuse once the layer above let go
    TopStreamWindow m_gathered_frame;                // OnFrame's look at a gathered packet
    // Runs are small enough to keep as many as can be on their way at once: the queue above
    // holds producers back at 128 packets, so at most about 64 runs of two or more wait
    // there. A 16 KiB read then goes up as a few runs, each still of dozens of events (and
    // what is kept after the deepest backlog stays below about 400 KiB).
    static constexpr uint32_t kRunCapacity = 4096;
    static constexpr size_t kRunsKept = 66;
    std::atomic<uint32_t> m_runs_handed_up{0};

    // What the pings ask of this link (see LinkPings).
    class PingedLink final : public LinkPings::Link {
    public:
        explicit PingedLink(MonitoredLink& link) : m_link(link) {}
        bool IsUp() const override { return m_link.IsRunning() && m_link.IsConnected(); }
        uint32_t LastSend() const override { return m_link.GetLastSend(); }
        uint32_t LastReceive() const override { return m_link.GetLastReceive(); }
        void CountAsSent(uint32_t now) override { m_link.SetLastSend(now); }
        FrameWriter::Outcome PingNow() override { return m_link.SendPingFromTimer(); }
        void FellSilent(uint32_t limitMs) override;
        void PingFailed() override;
        void CheckFailed(const char* what) override;

    private:
        MonitoredLink& m_link;
    };
    PingedLink m_pinged{*this};
    // Last, as its timer's callback runs on everything above; stopped by the down step
    // and by Stop before the transport goes.
    LinkPings m_pings{m_pinged};
};

}  // namespace OrvStack
