#pragma once
// What the stream link (MonitoredLink) and the datagram link (MonitoredLinkUdp) have in
// common: the up and down steps with their owner, the receive thread, the queue towards
// the node above, and the order in which Stop takes it all down.
//
// Threads: the receive thread runs ReceiveThread and, when it ends, the down step; the
// node's queue thread runs Receive and Deregister, and so may run the down step too;
// the owner's thread constructs, activates, stops and destroys the link. Stop waits for
// every one of them, the queue thread included, so that the owner may destroy the link
// as soon as it hears LinkFailed.
#include <atomic>
#include <cstdint>
#include <string>

#include "link/LinkInput.h"
#include "link/LinkLayer.h"
#include "link/TraceHelper.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "platform/Socket.h"
#include "routing/NetworkNode.h"
#include "runtime/WorkerThread.h"
#include "serialization/TopStreamPool.h"

namespace OrvStack {

class HandleTraceCallback;

// An owner that lets the receive loop of an idle link give its thread back: the loop, having
// read nothing for the idle limit and holding nothing half read, offers its socket to Park.
// Once Park has returned true the loop's thread ends (RunHere returns true), and the owner
// has a thread call ResumeHere when the socket has input. Park runs on the parking thread;
// whoever resumes must first have waited for that thread to end.
class ReceiveParking {
public:
    virtual bool Park(platform::SocketHandle socket) = 0;

protected:
    ~ReceiveParking() = default;
};

class MonitoredLinkBase : public NetworkNode {
public:
    enum Side : uint32_t { kCallingSide = 1, kAnsweringSide = 2 };
    static constexpr uint16_t kTraceId = TraceHelper::kLinkTraceId;
    // Console echo of reports: errors are echoed, notices echoed or not.
    static constexpr uint32_t kEcho = TraceHelper::kEchoConsole;
    static constexpr uint32_t kNoEcho = 0;
    // The result of a link whose receive loop ended with an exception.
    static constexpr uint32_t kResultException = 4;
    // How long the receive thread, held back by the queue above, waits before it looks
    // whether its link is being stopped.
    static constexpr uint32_t kHeldBackSliceMs = 50;

    ~MonitoredLinkBase() override;

    // NetworkNode
    void Deregister(NetworkQueuePtr network) override;
    NetworkQueuePtr GetNetwork() override;
    // A caller waiting for a response reads the link itself while the receive thread
    // offers it the input (see ReadsForWaiters below).
    bool WaitReading(platform::Handle event, const runtime::Deadline& deadline, uint32_t* result) override;

    // Hands a received packet to the node above, never expiring.
    virtual void OnReceivedMonitoredData(uint8_t kindByte, TopStreamPtr& data);
    // The same without waiting for room above: false, having handed nothing, when the
    // queue above holds its producers back. tookDirect: the node above took the packet on
    // this thread (a response handed straight to the request waiting for it).
    bool OfferReceivedData(TopStreamPtr& data, uint32_t waitMs, bool* tookDirect);
    // Hands a run of received packets to the node above as one item (the run is not
    // touched again here), waiting for room above as OnReceivedMonitoredData does.
    void HandUpRun(std::shared_ptr<PacketRun> run);
    // Bytes taken (>= 0) or negative on failure. frameStart marks a frame header.
    virtual int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) = 0;
    virtual uint32_t GetLastErrorCode() = 0;
    // Closes the transport so that a blocked read returns.
    virtual void CloseConnection() = 0;
    virtual void Close() = 0;
    // The up and down steps: each runs once per change, whichever thread gets there first.
    void LinkConnected();
    void LinkDisconnected();
    virtual void OpenQueue();
    virtual void CloseQueue();

    // 1, or 0 when already active.
    uint32_t Activate();
    // As Activate, but the receive loop runs on the calling thread, which gets it back once
    // the loop has ended (the link is down and its transport closed by then). Another
    // thread ends it early with CloseConnection. Stop runs on the calling thread after it.
    // True when the loop parked instead (see ReceiveParking): the link is still up, and
    // ResumeHere goes on with it.
    bool RunHere();
    bool ResumeHere();
    // Lets the receive loop park when it has read nothing for idleMs (0: never). Before
    // RunHere, by the owner that runs it.
    void SetParking(ReceiveParking* parking, uint32_t idleMs);
    // How often the loop parked (for tests).
    uint32_t Parks() const { return m_parks.load(); }
    // Ends the transport and waits for every thread that may be inside the link; once
    // only. The derived destructor calls it while its transport is still there.
    void Stop();
    // Ends the link from another thread (its owner going away or switching): a stream link
    // that is up says Goodbye first; the receive loop then ends. Stop still follows.
    void EndFromOwner() { ShutDown(); }

    uint32_t GetResult() const { return m_result.load(); }
    void SetResult(uint32_t code) { m_result.store(code); }
    bool IsConnected() const { return m_connected.load() != 0; }
    // The receive thread's handle, for the owner to wait on; null before Activate.
    platform::Handle GetReceiveThread() const { return m_receive_thread.Handle(); }
    uint32_t GetLinkId() const { return m_link_id; }
    uint32_t GetSide() const { return m_side; }
    uint32_t GetLastSend() const { return m_last_send.load(); }
    uint32_t GetLastReceive() const { return m_last_receive.load(); }
    // How often a waiting caller has taken the input to read it itself (for tests).
    uint32_t CallerReads() const { return m_hand_over.CallerTakes(); }

protected:
    // className ("MonitoredLink", "MonitoredLinkUdp") names the functions in reports.
    MonitoredLinkBase(const char* className, uint32_t linkId, const wchar_t* name, HandleTraceCallback* traceHandler,
                      NetworkQueuePtr network, LinkCallback* owner, uint32_t side, uint8_t priorityType);

    // The receive loop; when it returns the link goes down and the transport is closed.
    virtual void ReceiveThread() = 0;
    // Runs after the receive thread is made and before it starts.
    virtual void OnActivated() {}
    // Parking. The transport's reads give up after idleMs without input (so that the loop
    // can park) from OnIdleReads on; MayPark says whether nothing half read is held, and
    // OnParking lets go of what reading keeps while idle (the next read takes it again).
    // TryPark, from the loop at an idle read: true when the loop is to return, parked.
    virtual void OnIdleReads(uint32_t /*idleMs*/) {}
    virtual bool MayPark() const { return false; }
    virtual void OnParking() {}
    virtual platform::SocketHandle ParkedSocket() const { return platform::kInvalidSocket; }
    bool TryPark();
    uint32_t IdleReadMs() const { return m_parking != nullptr ? m_idle_ms : 0; }
    // Parts of the up and down steps that only one kind of link has; they run after the
    // connected or disconnected notice.
    virtual void OnLinkUp() {}
    virtual void OnLinkDown() {}
    // Threads of the derived link that Stop must end; called before and after the
    // receive thread is waited for, never on one of those threads.
    virtual void StopWorkers() {}
    // Switches running off and, if this call did it, closes the transport; true then.
    virtual bool ShutDown();

    // "OrvStack::<class>::<method>"
    std::string FunctionName(const char* method) const;
    uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    // Reading for waiters. A transport that can read without blocking says so; then, after
    // the receive thread has handed a response straight to the request waiting for it and
    // nobody else waits, it offers the input (OfferInput), and the next caller that waits
    // for a response reads the link itself: its answer then costs no thread hand-over.
    // The caller hands the input back (and whatever it read and could not take) to the
    // receive thread for anything else, and for anything that would have to wait. The
    // receive thread takes the input back as soon as nobody waits, or when no caller has
    // taken it for a while (kOfferInputMs). Whatever belongs to reading belongs to whoever
    // reads. What the caller does with each thing it meets is DecideForCaller's, and the
    // hand-over is InputHandOver (LinkInput.h).
    virtual bool ReadsForWaiters() const { return false; }
    // What the caller does with input already read (whole frames buffered): Keep to read
    // on, HandBack to hand the input back.
    virtual CallerStep ReadBufferedForWaiter() { return CallerStep::Keep; }
    // Waits at most waitMs for input and takes what the transport has: Keep (having read
    // some, possibly nothing), or HandBack (the stream ended or failed, or the receive
    // thread has to deal with what came).
    virtual CallerStep ReadForWaiter(uint32_t /*waitMs*/) { return CallerStep::HandBack; }
    // On the receive thread, after each packet: offers the input when a response just went
    // to its waiter and nobody else waits (and the transport has nothing half read).
    void OfferInputAfterResponse(bool nothingBuffered);
    static constexpr uint32_t kOfferInputMs = 1;
    static constexpr uint32_t kCallerReadsSliceMs = 5;  // how often the thread looks while a caller reads
    static constexpr uint32_t kWaiterSliceMs = 5;  // a reading caller looks at the link's state this often

    bool IsRunning() const { return m_running.load() != 0; }
    void SetRunning(uint32_t value) { m_running.store(value); }
    // True when this call switched running off.
    bool ClearRunning() { return m_running.exchange(0) != 0; }
    bool IsMarkedDown() const { return m_disconnected.load() != 0; }
    // Called by derived links whenever bytes arrive (once per read is enough): a frame
    // still arriving keeps the link alive.
    void TouchLastReceive();
    // Only frames that pass their check count as life in the end: one that fails gives
    // back the time its bytes gave, so that an end whose every frame is rejected (a stray
    // counter far ahead, say) falls silent and the link is rebuilt.
    void FrameAccepted() { m_last_accepted.store(m_last_receive.load()); }
    void FrameRejected() { m_last_receive.store(m_last_accepted.load()); }
    // An empty stream with room for a received frame of size bytes, never one that
    // someone still holds. Receive thread.
    TopStreamPtr FrameStream(uint32_t size) { return m_pool.Get(size); }
    void SetLastSend(uint32_t tick) { m_last_send.exchange(tick); }
    // The pings' first look: a time of 0 becomes now.
    void StartClocks(uint32_t now);
    // The size field of a package about to leave (offset 6); false, with a report under
    // the sending function's name, when it is too small for an ORV header or larger than
    // the stream. Stream errors of a too-short package propagate.
    bool ReadPackageSize(TopStream& data, const char* function, uint32_t* size);
    // What the receive thread runs: the loop (an escaping exception ends it with
    // kResultException and a report), then the down step and the close. Protected so that
    // a fuzzer can run it on its own thread.
    void ReceiveThreadBody();

    TraceHelper m_trace;
    platform::CriticalSection m_send_lock;  // whole frames on the transport
    TopStreamPool m_pool;
    // Whether the last packet OnReceivedMonitoredData handed up went straight to a waiting
    // request (the reader's).
    bool m_handed_direct = false;

private:
    // Requests waiting for their responses through this link.
    uint32_t ResponseWaiters() const;
    // Lets waiting callers take the input, until one hands it back or the receive thread
    // takes it back.
    void OfferInput();

    InputHandOver m_hand_over;  // who reads the transport

    const char* const m_class;
    std::atomic<uint32_t> m_running{0};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_disconnected{1};
    const uint32_t m_link_id;
    std::atomic<uint32_t> m_last_send;
    std::atomic<uint32_t> m_last_receive{0};
    std::atomic<uint32_t> m_last_accepted{0};  // last receive when the last frame passed its check
    const uint32_t m_side;
    LinkCallback* const m_owner;
    std::atomic<uint32_t> m_result{0};
    std::atomic<uint8_t> m_first_up{1};
    bool m_stopped = false;  // Stop has run
    ReceiveParking* m_parking = nullptr;
    uint32_t m_idle_ms = 0;
    std::atomic<uint32_t> m_parks{0};
    platform::CriticalSection m_deregister_lock;  // held by the queue thread in Deregister
    platform::CriticalSection m_queue_lock;       // m_opened_queue
    // The last queue opened, kept so that Stop can wait until its thread has left the
    // link (a deregister from above runs the down step on it).
    NetworkQueuePtr m_opened_queue;
    // Last: the thread runs the code of this object and its derived parts until Stop.
    runtime::WorkerThread m_receive_thread;
};

}  // namespace OrvStack
