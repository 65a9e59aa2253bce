// The radio link's framing, carrier tracking and routing to users, over an in-memory radio.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "FakeRadio.h"
#include "support/OutputCapture.h"
#include "support/RecordingTraceHandler.h"
#include "support/WaitableRecord.h"
#include "radio/CirronetLink.h"
#include "serialization/TopStream.h"

using OrvStack::CirronetLink;
using radiotest::Concat;
using radiotest::FakeRadio;
using radiotest::FakeRadioState;
using radiotest::PlainFrame;
using radiotest::Stuff;

namespace {

// Forward keeps only the id it was given and lets the packet go. The forward tests read tags
// without taking the lock, right after calling the link, so they hold only while the link delivers
// on the calling thread.
struct ForwardRecorder : OrvStack::IForwardNetworkNode {
    void Attach() override { ++attached; }
    void Detach() override { ++detached; }
    void Forward(OrvStack::NetworkQueuePtr, TopStreamPtr, uint32_t id) override {
        std::lock_guard<std::mutex> guard(lock);
        tags.push_back(id);
    }
    std::mutex lock;
    std::vector<uint32_t> tags;
    int attached = 0;
    int detached = 0;
};

struct Fixture {
    Fixture() : state(std::make_shared<FakeRadioState>()) {
        link = std::make_unique<CirronetLink>(&traces, std::make_unique<FakeRadio>(state), nullptr, 1, 0);
    }
    std::shared_ptr<FakeRadioState> state;
    // Members are destroyed in reverse order, so the link goes before the trace handler it holds a
    // plain pointer to. Keep traces declared above link.
    testsupport::RecordingTraceHandler traces;
    std::unique_ptr<CirronetLink> link;
};

// The frame header and the 14 header bytes of what GetNextMessageFrame read.
std::vector<uint8_t> Read(CirronetLink& link, TopStreamPtr& data) {
    // 18 is the 4-byte frame header plus the 14 header bytes. A failed read comes back as an empty
    // vector, so the callers' size check also covers failure.
    TopStream header(18);
    if (!link.GetNextMessageFrame(header, data)) return {};
    return std::vector<uint8_t>(header.GetBuffer(), header.GetBuffer() + 18);
}

}  // namespace

TEST(CirronetLinkSend, HeaderWaitsForThePayloadAndBothLeaveStuffedInOneWrite) {
    Fixture f;
    const uint8_t header[4] = {0x4D, 0x7E, 0x04, 0x7D};
    // The call reports the 4 plain bytes as taken although nothing has reached the radio yet. The
    // third argument makes the link hold them until the payload comes.
    EXPECT_EQ(f.link->SendData(header, 4, true), 4);
    EXPECT_TRUE(f.state->Writes().empty());
    const uint8_t payload[5] = {0x01, 0x7E, 0x02, 0x7D, 0x03};
    EXPECT_EQ(f.link->SendData(payload, 5, false), 5);
    const auto writes = f.state->Writes();
    ASSERT_EQ(writes.size(), 1u);
    // One flag opens the frame, then each 0x7E or 0x7D becomes 0x7D and the byte XOR 0x20: 0x7E
    // gives 7D 5E, 0x7D gives 7D 5D. The 9 plain bytes hold four such values, so 9 + 4 + 1 makes
    // 14 bytes. The return values above count plain bytes, not these.
    const std::vector<uint8_t> expected = {0x7E, 0x4D, 0x7D, 0x5E, 0x04, 0x7D, 0x5D,
                                           0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x03};
    EXPECT_EQ(writes[0], expected);
}

TEST(CirronetLinkSend, LongPayloadGoesOutInPiecesOfAtMostAThousandBytes) {
    Fixture f;
    const uint8_t header[4] = {0x4D, 0x53, 0x04, 0x00};
    f.link->SendData(header, 4, true);
    std::vector<uint8_t> payload(2500, 0x7E);  // every byte doubles
    EXPECT_EQ(f.link->SendData(payload.data(), static_cast<uint32_t>(payload.size()), false), 2500);
    size_t total = 0;
    for (const auto& w : f.state->Writes()) {
        // The limit applies after stuffing: 2500 payload bytes turn into 5000, so a limit on the
        // plain bytes would let writes of up to 2000 through.
        EXPECT_LE(w.size(), 1000u);
        total += w.size();
    }
    // One flag, four header bytes that need no escape, and 2500 doubled bytes give 5005. The exact
    // sum shows that nothing is lost or repeated where one piece ends and the next begins.
    EXPECT_EQ(total, 1u + 4u + 5000u);
}

TEST(CirronetLinkSend, WithoutRadioFailsWithInvalidHandle) {
    CirronetLink link(nullptr, nullptr, nullptr, 1, 0);
    EXPECT_EQ(link.GetLastErrorCode(), platform::serialError::kInvalidParameter);
    const uint8_t b = 1;
    // With a radio, a held header succeeds without a write. Here even that fails, so the missing
    // radio is noticed when the bytes are handed over and not at the later write. The error code
    // also changes from the one the constructor left.
    EXPECT_EQ(link.SendData(&b, 1, true), -1);
    EXPECT_EQ(link.GetLastErrorCode(), platform::serialError::kInvalidHandle);
}

TEST(CirronetLinkReceive, FramesAfterGarbageCutsAndEscapes) {
    // The payload holds both special bytes, so the frame passes only if unescaping works. Its size
    // field is 14 + 4 = 18, counted before stuffing.
    const std::vector<uint8_t> good = PlainFrame(0x14, 0, {0x01, 0x7E, 0x7D, 0x02});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool reportsShortFrame;
    };
    // Each case ends in the good frame, and in the last three its opening flag is also what cuts
    // the broken one, so the reader must use that flag as a new start and not swallow it. In the
    // third case the header promises 30 bytes and 17 arrive; in the fourth only the 14 header
    // bytes do. Only a cut after the full header is reported.
    const Case cases[] = {
        {"hunting skips bytes before the flag", Concat({{0x55, 0x55}, Stuff(good)}), false},
        {"a flag inside the header restarts silently",
         Concat({{0x7E, 0x4D, 0x53, 0x04, 0x00, 0x11, 0x11}, Stuff(good)}), false},
        {"a payload cut short by a flag is reported", Concat({Stuff(PlainFrame(0x04, 0, {1, 2, 3}, 30)), Stuff(good)}),
         true},
        {"a flag right after the header is a cut, not part of the payload",
         Concat({Stuff(PlainFrame(0x04, 0, {}, 30)), Stuff(good)}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.link->RunWithoutThread();
        f.state->Feed(c.bytes);
        TopStreamPtr data;
        const auto header = Read(*f.link, data);
        ASSERT_EQ(header.size(), 18u);
        EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 4),
                  std::vector<uint8_t>(good.begin(), good.begin() + 4));
        ASSERT_TRUE(data);
        // The payload stream starts with the 14 header bytes, so the 4 bytes behind them are found
        // at offset 14, already unescaped.
        ASSERT_EQ(data->GetUsedSize(), 18u);
        EXPECT_EQ(std::vector<uint8_t>(data->GetBuffer() + 14, data->GetBuffer() + 18),
                  (std::vector<uint8_t>{0x01, 0x7E, 0x7D, 0x02}));
        EXPECT_EQ(f.traces.Contains("Recieved frame is smaller than buffer size in header"), c.reportsShortFrame);
    }
}

TEST(CirronetLinkReceive, ReadErrorEndsTheFrameReaderAndTimeOutsDoNot) {
    // The first two reads fail with a pending code and the third with a lost device. A reader that
    // gave up on the first false would leave the pending code behind, and one that ignored the
    // device error would never return.
    struct FailingRadio : FakeRadio {
        using FakeRadio::FakeRadio;
        bool Read(uint32_t, void*, uint32_t, uint32_t*) override {
            if (++calls < 3) {
                platform::setLastSerialError(platform::serialError::kIoPending);
                return false;
            }
            platform::setLastSerialError(platform::serialError::kDeviceNotConnected);
            return false;
        }
        int calls = 0;
    };
    auto state = std::make_shared<FakeRadioState>();
    CirronetLink link(nullptr, std::make_unique<FailingRadio>(state), nullptr, 1, 0);
    link.RunWithoutThread();
    TopStream header(18);
    TopStreamPtr data;
    EXPECT_FALSE(link.GetNextMessageFrame(header, data));
    EXPECT_EQ(link.GetLastErrorCode(), platform::serialError::kDeviceNotConnected);
}

TEST(CirronetLinkCarrier, RingLineDrivesTheCarrierWhenAskedTo) {
    Fixture f;
    f.link->SetCarrierFromRing(1);
    // Only the ring line is raised; the carrier line stays at 0. The connected state can therefore
    // come only from ring, and the zero carrier reads below show that ring replaces the carrier
    // line instead of adding to it.
    f.state->ring = 1;
    f.link->RunWithoutThread();
    f.state->Feed(Stuff(PlainFrame(0x04, 0, {})));
    TopStreamPtr data;
    ASSERT_EQ(Read(*f.link, data).size(), 18u);
    EXPECT_TRUE(f.link->HasCarrier());
    EXPECT_EQ(f.state->carrierReads.load(), 0u);
    // The settings are refreshed once for the change, not once for every look at the line.
    EXPECT_EQ(f.state->settingsUpdates.load(), 1u);
    EXPECT_TRUE(f.traces.Contains("Carrier changed to connected"));
}

TEST(CirronetLinkForward, TagPicksTheUserAndUnknownTagsAreDropped) {
    Fixture f;
    ForwardRecorder zero, one;
    f.link->RegisterForward(0, &zero);
    f.link->RegisterForward(1, &one);
    TopStreamPtr packet = std::make_shared<TopStream>(64);
    // The tag is the upper half of the kind byte: 0x14 goes to user 1, 0x24 to user 2, who is not
    // registered, and 0x04 to user 0.
    f.link->OnReceivedMonitoredData(0x14, packet);
    f.link->OnReceivedMonitoredData(0x24, packet);
    f.link->OnReceivedMonitoredData(0x04, packet);
    EXPECT_EQ(one.tags, std::vector<uint32_t>{1});
    EXPECT_EQ(zero.tags, std::vector<uint32_t>{0});
}

TEST(CirronetLinkForward, RemovalUsesTheKeyTheInsertUsed) {
    Fixture f;
    ForwardRecorder node;
    f.link->RegisterForward(17, &node);  // key 16, as index 1
    EXPECT_EQ(f.link->ForwardCount(), 1u);
    // A null node removes the entry. Both calls must reduce 17 to the same key, or the entry would
    // stay behind and the count would remain 1.
    f.link->RegisterForward(17, nullptr);
    EXPECT_EQ(f.link->ForwardCount(), 0u);
}

namespace {

// Counts the pings a radio link writes.
class PingCountingLink : public CirronetLink, public testsupport::WaitableRecord {
public:
    using CirronetLink::CirronetLink;
    // The receive thread calls the OnFrame override, which uses m_pings and the record base. It
    // has to end here, while those still exist; the base class destructor would be too late.
    ~PingCountingLink() override { Stop(); }
    bool WaitPings(int n) {
        return WaitUntil(3000, [&] { return m_pings >= n; });
    }

protected:
    void OnFrame(bool sent, uint8_t kindByte, uint8_t version, const TopStream& data) override {
        // The size is tested before the first byte is read, since a frame may carry no data. The
        // lower half of the kind byte must be 1, whatever tag is in the upper half.
        if (sent && (kindByte & 0x0F) == 1 && data.GetUsedSize() > 0 &&
            data.GetBuffer()[0] == OrvProtocol::MonitorCode::LinkOk)
            Record([&] { ++m_pings; });
        CirronetLink::OnFrame(sent, kindByte, version, data);
    }

private:
    int m_pings = 0;
};

struct CountingOwner : OrvStack::LinkCallback, testsupport::WaitableRecord {
    void LinkReady(OrvStack::NetworkQueuePtr, uint8_t) override {
        Record([&] { ++ready; });
    }
    void LinkFailed(OrvStack::NetworkQueuePtr, uint8_t) override {
        Record([&] { ++failed; });
    }
    // The counter is taken by reference so that the condition sees new values at each check; a
    // copy would stay at its first value until the time runs out.
    bool Wait(const int& counter, int atLeast) {
        return WaitUntil(3000, [&] { return counter >= atLeast; });
    }
    int ready = 0;
    int failed = 0;
};

}  // namespace

TEST(CirronetLinkPings, GoOutFromTheReceiveThreadAndSilenceTakesOnlyTheLinkDown) {
    // Two radio links over one in-memory pipe; each pings every 100 ms, silence limit 400 ms.
    auto nearState = std::make_shared<FakeRadioState>();
    auto farState = std::make_shared<FakeRadioState>();
    nearState->peer = farState;
    farState->peer = nearState;
    testsupport::RecordingTraceHandler traces;
    // The owners and the trace handler are declared before the links, so they outlive them and
    // callbacks during a link's shutdown still have a target.
    CountingOwner nearOwner, farOwner;
    PingCountingLink nearLink(&traces, std::make_unique<FakeRadio>(nearState), &nearOwner,
                              OrvStack::MonitoredLink::kCallingSide, 0);
    PingCountingLink farLink(nullptr, std::make_unique<FakeRadio>(farState), &farOwner,
                             OrvStack::MonitoredLink::kAnsweringSide, 0);
    nearLink.SetTimeouts(100, 300, 100);
    farLink.SetTimeouts(100, 300, 100);
    farLink.Activate();
    nearLink.Activate();
    nearLink.SendGreet(0);
    ASSERT_TRUE(nearOwner.Wait(nearOwner.ready, 1));

    // The radio cannot write without waiting: its receive thread writes the pings.
    ASSERT_TRUE(nearLink.WaitPings(3));
    EXPECT_EQ(nearOwner.With([&] { return nearOwner.failed; }), 0);

    // The far end falls silent: the link goes down with result 3, the radio stays open
    // (its receive thread goes on, ready for the next greeting).
    testsupport::OutputCapture console;
    // The capture is already in place here, so the console line cannot slip out before it. Only
    // the far end's pings stop; its radio and the pipe remain, which makes silence the sole cause
    // of the failure.
    farLink.SetPingsSuppressed(true);
    ASSERT_TRUE(nearOwner.Wait(nearOwner.failed, 1));
    EXPECT_EQ(nearLink.GetResult(), static_cast<uint32_t>(OrvStack::MonitoredLink::kResultPingLost));
    // The wide console line and the report are one text: the line as said, and then its
    // echo, since the report was wanted.
    std::string reported;
    for (const auto& t : traces.Traces())
        if (t.text.find("not getting ping") != std::string::npos) reported = t.text;
    EXPECT_TRUE(reported.ends_with("Node: CirronetLink : CloseConnection since we are not getting ping! (timeout=400)"))
        << reported;
    size_t lines = 0;
    for (const auto& line : console.Lines()) {
        if (line.text.find("not getting ping") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(line.channel, platform::OutputChannel::ConsoleWide);
        // Comparing with the whole reported text also covers the prefix, which the ends_with check
        // leaves open.
        EXPECT_EQ(line.text, reported + "\r\n");
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_FALSE(nearLink.ReceiveThreadEnded());
    nearState->peer.reset();
    farState->peer.reset();
}
