#pragma once
// A link's input (the transport's read side and everything that belongs to reading it)
// and its hand-over between the link's receive thread and a waiting caller that reads
// its own response (see MonitoredLinkBase::WaitReading).
//
// Threads: the hand-over is for any thread; whatever else belongs to reading is used only
// by whoever holds the input at the time.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/OwnedHandle.h"

namespace OrvStack {

// How far a frame read by a caller and left to the receive thread got: the receive
// thread goes on from there, so that no frame is checked or recorded twice.
enum class FrameStage : uint8_t {
    Unchecked,  // its header is still to be checked
    Checked,    // its header passed (counter taken, life counted)
    Recorded,   // checked and passed to OnFrame as received
};

// What a reading caller comes upon, each time it looks.
enum class CallerMeets : uint8_t {
    OrvPacket,     // an ORV packet whose frame passed its check
    Ping,          // a ping (LinkOk) that passed its check
    OtherControl,  // any other control message (handshake, Goodbye, ...)
    OtherFrame,    // a frame of another kind, which the receive thread ignores
    FailedCheck,   // a frame that failed its header check, or earlier ones still to report
    HeldBack,      // the queue above holds its producers back (its packet did not go up)
    LongFrame,     // a frame longer than the read buffer
    EndOfStream,   // the end of the stream, or a failed read
    Answered,      // its own response is there, or its time is up
    LinkStopping,  // the link is stopping or not up any more
};

enum class CallerStep : uint8_t {
    Keep,      // the caller handles it and reads on
    HandBack,  // the input, and the frame at its stage if there is one, go back to the receive thread
    Leave,     // the caller is done and leaves the input free for the next caller
};

struct CallerDecision {
    CallerStep step;
    FrameStage stage;  // of the frame handed back with the input, where there is one
};

// What a reading caller does with what it met. linkUp: the link is up; waiters: requests
// waiting through the link, this one included. A caller takes only ORV packets on an up
// link and pings; everything else is the receive thread's, which handles it in order
// (handshake, Goodbye, link loss, back-pressure). While others wait, the receive thread
// hands their answers over, so the input goes back to it after each caller.
constexpr CallerDecision DecideForCaller(CallerMeets met, bool linkUp, uint32_t waiters) {
    switch (met) {
        case CallerMeets::OrvPacket:
            return linkUp ? CallerDecision{CallerStep::Keep, FrameStage::Checked}
                          : CallerDecision{CallerStep::HandBack, FrameStage::Checked};
        case CallerMeets::Ping:
            return {CallerStep::Keep, FrameStage::Checked};
        case CallerMeets::OtherControl:
        case CallerMeets::OtherFrame:
            return {CallerStep::HandBack, FrameStage::Checked};
        case CallerMeets::FailedCheck:
            return {CallerStep::HandBack, FrameStage::Unchecked};
        case CallerMeets::HeldBack:
            return {CallerStep::HandBack, FrameStage::Recorded};
        case CallerMeets::LongFrame:
        case CallerMeets::EndOfStream:
        case CallerMeets::LinkStopping:
            return {CallerStep::HandBack, FrameStage::Unchecked};
        case CallerMeets::Answered:
            return {waiters > 1 ? CallerStep::HandBack : CallerStep::Leave, FrameStage::Unchecked};
    }
    return {CallerStep::HandBack, FrameStage::Unchecked};
}

// Who holds a link's input: its receive thread, nobody (the receive thread has stepped
// aside and the next waiting caller may take it), or one waiting caller. Whoever holds it
// owns everything that belongs to reading; the holder's writes are seen by the next one
// (the hand-overs are sequentially consistent).
//
//   Thread --Free()--> Free --TakeForCaller()--> Caller
//    ^  ^                |  ^                          |  |
//    |  +---TakeBack()---+  +---------Leave()----------+  |
//    +-------------------------GiveBack()-----------------+
//
// Free(): a response went straight to its only waiter. TakeBack(): nobody waits, or no
// caller came for a while. Leave(): the caller's own answer came (or its time ran out)
// and nobody else waits. GiveBack(): anything for the receive thread (DecideForCaller),
// others waiting, the link stopping.
class InputHandOver {
public:
    explicit InputHandOver(const std::string& failureText)
        : m_given_back(platform::EventReset::Auto, false, failureText) {}

    // Receive thread: lets the next waiting caller take the input.
    void Free() { m_holder.store(kFree); }
    // Receive thread, having freed it: takes the input back unless a caller holds it.
    bool TakeBack() {
        uint32_t free = kFree;
        return m_holder.compare_exchange_strong(free, kThread);
    }
    // Receive thread, having freed it: waits at most ms for a caller to give it back
    // (true), or for ms to pass.
    bool WaitGivenBack(uint32_t ms) const { return m_given_back.Wait(ms) == platform::kWaitObject0; }
    bool HeldByThread() const { return m_holder.load() == kThread; }
    bool HeldByCaller() const { return m_holder.load() == kCaller; }
    bool IsFree() const { return m_holder.load() == kFree; }

    // A waiting caller: takes the input if it is free.
    bool TakeForCaller() {
        uint32_t free = kFree;
        if (!m_holder.compare_exchange_strong(free, kCaller)) return false;
        m_caller_takes.fetch_add(1);
        return true;
    }
    // The caller hands the input back to the receive thread and wakes it.
    void GiveBack() {
        m_holder.store(kThread);
        m_given_back.Set();
    }
    // The caller is done and leaves the input free for the next caller.
    void Leave() { m_holder.store(kFree); }

    // How often a caller has taken the input: the receive thread takes it back when no
    // caller came for a while; tests read it.
    uint32_t CallerTakes() const { return m_caller_takes.load(); }

private:
    enum Holder : uint32_t { kFree = 0, kThread = 1, kCaller = 2 };
    std::atomic<uint32_t> m_holder{kThread};
    std::atomic<uint32_t> m_caller_takes{0};
    platform::Event m_given_back;
};

}  // namespace OrvStack
