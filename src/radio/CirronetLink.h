#pragma once
// The monitored stream link over a Cirronet radio: one per COM port in a process, shared
// by every connection on that port. Frames go out as a 0x7E flag followed by the frame's
// bytes, 0x7D and 0x7E escaped as 0x7D, byte ^ 0x20; nothing closes a frame (its size
// field does, and so does the next flag). Received packets go to the user whose
// connection index the frame's tag carries. The carrier line (carrier detect, or the ring
// line) is followed on the receive thread; its loss takes the link down with result 3.
//
// Threads: the receive thread reads frames, tracks the carrier and forwards packets; the
// queue thread sends the users' packets; users' threads register and wait for the
// carrier. The forward table is guarded by its own lock, which is held while users are
// attached, detached and handed packets.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "link/MonitoredLink.h"
#include "platform/CriticalSection.h"
#include "platform/OwnedHandle.h"
#include "routing/IForwardNetworkNode.h"

namespace OrvStack {

class IRadioManager;

class CirronetLink : public MonitoredLink {
public:
    static constexpr uint8_t kFlag = 0x7E;
    static constexpr uint8_t kEscape = 0x7D;
    static constexpr uint8_t kEscapeXor = 0x20;
    static constexpr uint32_t kBufferSize = 1000;
    // The send buffer is written out once it holds this many bytes (an escape may add one).
    static constexpr uint32_t kSendFlushAt = 999;
    static constexpr uint32_t kReadWaitMs = 100;
    static constexpr uint32_t kWriteFault = 29;  // ERROR_WRITE_FAULT

    // radio may be null (every transport call then fails with 6). side is 1 for every link
    // this library builds; tests build the answering side too.
    CirronetLink(HandleTraceCallback* traceHandler, std::unique_ptr<IRadioManager> radio, LinkCallback* owner,
                 uint32_t side, uint8_t priorityType);
    ~CirronetLink() override;

    // MonitoredLink transport
    void OnReceivedMonitoredData(uint8_t kindByte, TopStreamPtr& data) override;
    bool GetNextMessageFrame(TopStream& header, TopStreamPtr& data) override;
    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override;
    uint32_t GetLastErrorCode() override { return m_last_error.load(); }
    // The radio stays open while the link goes up and down with the carrier (Close). The
    // link's end (stop, a stalled write) shuts the radio down as closing a socket would:
    // the receive thread leaves a pass through command mode at once, and a write stuck in
    // the device ends (the queue thread is joined next). The radio is closed with the link.
    void CloseConnection() override;
    void Close() override {}
    void OpenQueue() override;
    void CloseQueue() override;

    // A node replaces one under the same key; null removes. The key is (index & 15) * 16,
    // the tag nibble of the frames.
    void RegisterForward(uint8_t index, IForwardNetworkNode* node);
    size_t ForwardCount();
    // Waits for the carrier, the stop event or the end of the receive thread; true when
    // the carrier came.
    bool WaitCarrierDetect(platform::Handle stopEvent);
    void SetCarrierFromRing(uint32_t fromRing) { m_carrier_from_ring.store(fromRing != 0 ? 1 : 0); }
    uint32_t GetCarrierFromRing() const { return m_carrier_from_ring.load(); }
    bool HasCarrier() const { return m_carrier_event.IsSignalled(); }
    // Ends the receive loop as a TCP link's Close would (Goodbye first if up); the radio is
    // closed by the destructor.
    void StopReceiving() { ShutDown(); }
    // True once the receive thread was started and has ended.
    bool ReceiveThreadEnded() const;
    IRadioManager* GetRadioManager() const { return m_radio.get(); }

    // Frame reading on the caller's thread, without Activate (the fuzzer and tests).
    void RunWithoutThread() { SetRunning(1); }
    // Reads up to length un-stuffed bytes (see the .cpp). endedEarly, when given, is set
    // when a flag cut the read short. Public for the frame fuzzer and tests.
    int32_t ReceiveData(uint8_t* buffer, uint32_t length, bool frameStart, bool* endedEarly = nullptr);

protected:
    // The radio writes only with a wait and keeps its transport open: the receive thread
    // writes the pings and takes a lost link down (see ServeTimerRequests).
    SendOutcome SendPingFromTimer() override;
    void EndLinkFromTimer(uint32_t result) override;

private:
    void TrackCarrier();
    // On the receive thread, at every pass of a read: what the ping entry asked for.
    void ServeTimerRequests();
    bool FlushSendBuffer();

    std::unique_ptr<IRadioManager> m_radio;
    std::atomic<uint32_t> m_last_error{0};
    uint8_t m_receive_buffer[kBufferSize];  // receive thread only
    uint32_t m_received = 0;
    uint8_t m_hunting = 0;
    uint8_t m_send_buffer[kBufferSize + 3];  // under the send lock
    uint32_t m_send_count = 0;
    std::atomic<uint32_t> m_carrier_from_ring{0};
    platform::CriticalSection m_forward_lock;
    std::map<uint8_t, IForwardNetworkNode*> m_forward;  // under m_forward_lock
    platform::Event m_carrier_event;
    uint32_t m_carrier_state = 0;  // receive thread only
    std::atomic<bool> m_ping_wanted{false};
    std::atomic<bool> m_down_wanted{false};
    std::atomic<uint32_t> m_down_result{kResultNone};
};

}  // namespace OrvStack
