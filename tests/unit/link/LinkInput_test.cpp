#include <gtest/gtest.h>

#include <cstdint>

#include "link/LinkInput.h"

using namespace OrvStack;

namespace {

const char* Name(CallerMeets met) {
    switch (met) {
        case CallerMeets::OrvPacket: return "ORV packet";
        case CallerMeets::Ping: return "ping";
        case CallerMeets::OtherControl: return "other control message";
        case CallerMeets::OtherFrame: return "frame of another kind";
        case CallerMeets::FailedCheck: return "frame failing its check";
        case CallerMeets::HeldBack: return "queue above holding back";
        case CallerMeets::LongFrame: return "frame longer than the buffer";
        case CallerMeets::EndOfStream: return "end of stream";
        case CallerMeets::Answered: return "answered";
        case CallerMeets::LinkStopping: return "link stopping";
    }
    return "?";
}

}  // namespace

TEST(DecideForCaller, KeepsOnlyPacketsOfAnUpLinkAndPingsAndHandsBackTheRestAtItsStage) {
    constexpr CallerStep kKeep = CallerStep::Keep, kBack = CallerStep::HandBack, kLeave = CallerStep::Leave;
    struct Case {
        CallerMeets met;
        bool linkUp;
        uint32_t waiters;
        CallerStep step;
        FrameStage stage;  // looked at only where a frame goes back
    };
    const Case cases[] = {
        {CallerMeets::OrvPacket, true, 1, kKeep, FrameStage::Checked},
        {CallerMeets::OrvPacket, true, 3, kKeep, FrameStage::Checked},  // others' answers go up too
        // Not up: the receive thread answers it with a Goodbye.
        {CallerMeets::OrvPacket, false, 1, kBack, FrameStage::Checked},
        {CallerMeets::Ping, true, 1, kKeep, FrameStage::Checked},
        {CallerMeets::Ping, false, 1, kKeep, FrameStage::Checked},
        // The handshake, Goodbye and the rest change the link: its own thread's.
        {CallerMeets::OtherControl, true, 1, kBack, FrameStage::Checked},
        {CallerMeets::OtherFrame, true, 1, kBack, FrameStage::Checked},
        // Reported and counted (or the link closed) by the receive thread, checked there.
        {CallerMeets::FailedCheck, true, 1, kBack, FrameStage::Unchecked},
        // Already passed to OnFrame: the receive thread only waits for room above.
        {CallerMeets::HeldBack, true, 1, kBack, FrameStage::Recorded},
        {CallerMeets::LongFrame, true, 1, kBack, FrameStage::Unchecked},
        {CallerMeets::EndOfStream, true, 1, kBack, FrameStage::Unchecked},
        {CallerMeets::LinkStopping, false, 1, kBack, FrameStage::Unchecked},
        // Alone, the caller leaves the input for the next one; while others wait, the
        // receive thread hands their answers over.
        {CallerMeets::Answered, true, 1, kLeave, FrameStage::Unchecked},
        {CallerMeets::Answered, true, 0, kLeave, FrameStage::Unchecked},
        {CallerMeets::Answered, true, 2, kBack, FrameStage::Unchecked},
    };
    for (const Case& c : cases) {
        const CallerDecision d = DecideForCaller(c.met, c.linkUp, c.waiters);
        EXPECT_EQ(d.step, c.step) << Name(c.met) << ", up " << c.linkUp << ", waiters " << c.waiters;
        if (c.step == kBack && c.met != CallerMeets::Answered) {
            EXPECT_EQ(d.stage, c.stage) << Name(c.met) << ", up " << c.linkUp;
        }
    }
}
