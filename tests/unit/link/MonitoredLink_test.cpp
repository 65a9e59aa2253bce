#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LinkTestSupport.h"
#include "link/MonitoredLink.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Waitable.h"
#include "support/Eventually.h"
#include "support/RecordingTraceHandler.h"

using namespace OrvStack;
using linktest::UpperNode;

namespace {

// A monitored link over a scripted transport: frames are fed by the test, bytes written
// are kept.
class ScriptedLink : public MonitoredLink {
public:
    // side decides who speaks first: an answering link introduces itself on activation. lenient 0
    // closes the connection at a bad frame header, 1 discards the frame and goes on.
    ScriptedLink(HandleTraceCallback* trace, NetworkQueuePtr network, uint32_t side, uint8_t lenient,
                 LinkCallback* owner = nullptr)
        : MonitoredLink(L"ScriptedLink", trace, std::move(network), owner, side, lenient, 255, 0) {}
    // Stop has to run here and not be left to the base destructor: the link's threads call the
    // overrides below and use m_lock, and both are gone by then.
    ~ScriptedLink() override { Stop(); }

    // frame: 4 frame-header bytes, then the payload.
    void Feed(std::vector<uint8_t> frame) {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.push_back(std::move(frame));
        m_changed.notify_all();
    }
    std::vector<uint8_t> Written() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_written;
    }
    bool WaitWritten(size_t n, unsigned ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_written.size() >= n; });
    }

    bool GetNextMessageFrame(TopStream& header, TopStreamPtr& data) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_closed || !m_frames.empty(); });
        if (m_closed) return false;
        std::vector<uint8_t> f = std::move(m_frames.front());
        m_frames.pop_front();
        lock.unlock();
        TouchLastReceive();
        header.SetPos(0);
        header.SetUsedSize(0);
        header.Write(f.data(), 18);
        data = FrameStream(static_cast<uint32_t>(f.size() - 4));
        data->Write(f.data() + 4, static_cast<uint32_t>(f.size() - 4));
        return true;
    }
    // ORV packets then stay in the write until the connection is closed, as on a socket
    // whose other end has stopped reading.
    void BlockPacketWrites(uint8_t kind = 4) {
        std::lock_guard<std::mutex> g(m_lock);
        m_block_packets = true;
        m_blocked_kind = kind;
    }
    bool WaitPacketWriteBlocked(unsigned ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_blocked_writers > 0; });
    }

    int32_t SendData(const uint8_t* bytes, uint32_t length, bool frameStart) override {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_closed) return -1;
        if (frameStart) m_frame_kind = bytes[2] & 0x0F;
        if (!frameStart && m_frame_kind == m_blocked_kind && m_block_packets) {
            ++m_blocked_writers;
            m_changed.notify_all();
            m_changed.wait(g, [&] { return m_closed; });
            --m_blocked_writers;
            return -1;
        }
        m_written.insert(m_written.end(), bytes, bytes + length);
        m_changed.notify_all();
        return static_cast<int32_t>(length);
    }
    uint32_t GetLastErrorCode() override { return 0; }
    void CloseConnection() override {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }
    void Close() override {
        if (IsRunning()) {
            SetRunning(0);
            if (IsConnected()) SendGoodbye();
            CloseConnection();
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_frames;
    std::vector<uint8_t> m_written;
    bool m_closed = false;
    bool m_block_packets = false;
    int m_blocked_writers = 0;
    uint8_t m_frame_kind = 0;
    uint8_t m_blocked_kind = 4;
};

// A LinkOk behind the given frame-header bytes.
std::vector<uint8_t> Ping(uint8_t b0, uint8_t b1, uint8_t version) {
    // The first four bytes are marker, kind and version; 0x0E is the length of the 14-byte payload
    // behind them. Callers vary the marker and version to make frames that must be rejected.
    return {b0, b1, 0x01, version, 0x3F, 0, 0, 0, 0, 0, 0x0E, 0, 0, 0, 0x4D, 0, 0, 0};
}

// A control message at version 0, as the other end would frame it.
std::vector<uint8_t> ControlFrame(uint8_t code, const VondSerializeRoot* body) {
    TopStream s(256);
    OrvProtocol::BuildControlMessage(s, code, body);
    std::vector<uint8_t> frame(4 + s.GetUsedSize());
    const uint8_t lead[4] = {0x4D, 0x53, 0x01, 0x00};
    std::copy(lead, lead + 4, frame.begin());
    std::copy(s.GetBuffer(), s.GetBuffer() + s.GetUsedSize(), frame.begin() + 4);
    return frame;
}

// With ms 0 this only polls, which lets a test assert that the receive thread is still running.
bool Ended(MonitoredLink& link, uint32_t ms) {
    return platform::waitOne(link.GetReceiveThread(), ms) == platform::kWaitObject0;
}

// Feeding this to a calling link is enough to complete its handshake, after which the owner hears
// LinkReady.
std::vector<uint8_t> AgreeFrame(uint32_t local, uint32_t remote, uint32_t lost) {
    OrvProtocol::MonitoredAgree agree;
    agree.timeouts.local = local;
    agree.timeouts.remote = remote;
    agree.timeouts.lost = lost;
    agree.token = 0x1234;
    return ControlFrame(OrvProtocol::MonitorCode::Agree, &agree);
}

// Bytes 6 and 7 hold the packet length, low byte first: 64 gives 0x40, 0x00. size must be at least
// 14, or the link drops the packet as too small.
TopStreamPtr OrvPacket(uint16_t size) {
    auto p = std::make_shared<TopStream>(size);
    std::vector<uint8_t> bytes(size, 0);
    bytes[6] = static_cast<uint8_t>(size & 0xFF);
    bytes[7] = static_cast<uint8_t>(size >> 8);
    p->Write(bytes.data(), size);
    return p;
}

}  // namespace

TEST(MonitoredLink, StrictModeClosesOnABadMarker) {
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kCallingSide, 0);
    link.Activate();
    link.Feed(Ping(0x4D, 0x54, 0));
    ASSERT_TRUE(Ended(link, 2000));
    EXPECT_TRUE(trace.Contains("Marker bytes incorrect in protocol version 0. Frame discarded."));
    EXPECT_TRUE(trace.Contains("OrvStack::MonitoredLink::ReceiveThread: Received invalid header. Closing connection."));
}

// The second frame has a wrong marker too, yet the complaint expected is about its version. Three
// trace lines are awaited: one for each bad frame and one with the count.
TEST(MonitoredLink, LenientModeCountsBadFramesAndGoesOn) {
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kCallingSide, 1);
    link.Activate();
    link.Feed(Ping(0x4D, 0x54, 0));
    link.Feed(Ping(0x00, 0x00, 7));
    link.Feed(Ping(0x4D, 0x53, 0));
    ASSERT_TRUE(trace.WaitForCount(3, 2000));
    EXPECT_TRUE(trace.Contains("Unsupported protocol version 7"));
    EXPECT_TRUE(
        trace.Contains("OrvStack::MonitoredLink::ReceiveThread: 2 frames discarded due to invalid monitored header."));
    EXPECT_FALSE(Ended(link, 0));
}

TEST(MonitoredLink, RejectedFramesDoNotKeepALenientLinkAlive) {
    // A stray frame whose counter is far ahead is taken as a gap; every later frame of the
    // other end is then a repeat. Those frames arrive, but must not count as life: the
    // link falls silent and goes down, so that it can be rebuilt.
    UpperNode upper;
    linktest::RecordingCallback owner;
    ScriptedLink link(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 1, &owner);
    link.Activate();
    link.Feed(AgreeFrame(100, 300, 200));  // silence limit 500 ms
    ASSERT_TRUE(owner.WaitReady(1, 2000));
    link.Feed(Ping(0x00, 0x40, 3));
    std::atomic<bool> done{false};
    std::thread peer([&] {
        for (uint8_t counter = 0; !done.load() && counter < 200; ++counter) {
            link.Feed(Ping(counter, 0x00, 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other end's pace
        }
    });
    EXPECT_TRUE(owner.WaitFailed(1, 3000)) << "rejected frames kept the link up";
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultPingLost));
    done.store(true);
    peer.join();
}

TEST(MonitoredLink, AGreetDueByTheIntervalIsNotSkippedForATicksCoarseness) {
    UpperNode upper;
    ScriptedLink link(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 1);
    const auto greets = [&] {
        const std::vector<uint8_t> w = link.Written();
        int n = 0;
        for (size_t at = 0; at + 18 <= w.size(); at += 4 + (w[at + 10] | (w[at + 11] << 8)))
            if (w[at + 4] == OrvProtocol::MonitorCode::Greet) ++n;
        return n;
    };
    constexpr uint32_t kInterval = 200;
    link.SendGreet(kInterval);
    const uint32_t sent = platform::tickCount();
    link.SendGreet(kInterval);  // too soon: several users of one radio greet once
    EXPECT_EQ(greets(), 1);
    // The next pass comes an interval later by its own clock, which may read a little less.
    while (platform::tickCount() - sent < kInterval - MonitoredLink::kGreetSlackMs / 2) std::this_thread::yield();
    link.SendGreet(kInterval);
    EXPECT_EQ(greets(), 2);
}

TEST(MonitoredLink, AGreetNeverWaitsBehindAFrameThatCannotLeave) {
    // The radio's pass greets from its own thread, which teardown joins: a frame stuck on
    // the wire must not hold it for the write bound.
    UpperNode upper;
    ScriptedLink link(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 1);
    link.BlockPacketWrites(OrvProtocol::FrameKind::Control);
    std::thread writer([&] { link.Send(OrvProtocol::FrameKind::Control, 0, OrvPacket(64), 0); });
    ASSERT_TRUE(link.WaitPacketWriteBlocked(2000));
    auto greeted = std::async(std::launch::async, [&] { link.SendGreet(0); });
    const bool returned = greeted.wait_for(std::chrono::milliseconds(2000)) == std::future_status::ready;
    link.CloseConnection();  // ends the stuck write (and a Greet that waited behind it)
    writer.join();
    greeted.wait();
    EXPECT_TRUE(returned) << "the Greet waited for the stuck frame";
}

TEST(MonitoredLink, RefusedSends) {
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kCallingSide, 0);
    auto packet = std::make_shared<TopStream>(64);
    // The stream holds 14 bytes while its length field says 10. The refusal below quotes 10, so
    // the field is what gets checked.
    const uint8_t small[14] = {1, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    packet->Write(small, sizeof small);
    // Not connected: ORV packets are refused, control frames are not.
    EXPECT_FALSE(link.Send(4, 0, packet, 0));
    EXPECT_TRUE(trace.Contains("Failed to send, not ready yet"));
    EXPECT_FALSE(link.Send(1, 0, packet, 0));
    EXPECT_TRUE(trace.Contains("DROP-PACKET, size=10 < 14 to small."));
    // A package handed down while not connected is dropped without a word.
    const size_t before = trace.Count();
    TopStreamPtr p = packet;
    link.Receive(nullptr, p, 0);
    EXPECT_EQ(trace.Count(), before);
    EXPECT_TRUE(link.Written().empty());
}

TEST(MonitoredLink, AnsweringSideIntroducesItselfFirst) {
    UpperNode upper;
    ScriptedLink link(nullptr, upper.GetNetwork(), MonitoredLink::kAnsweringSide, 0);
    link.SetServerInfo("info", 5);
    link.Activate();
    ASSERT_TRUE(link.WaitWritten(18, 2000));
    const std::vector<uint8_t> w = link.Written();
    // Version 0 frame header, WhoAreYou code, then the session id (the process id).
    EXPECT_EQ(w[0], 0x4D);
    EXPECT_EQ(w[1], 0x53);
    EXPECT_EQ(w[2], 0x01);
    EXPECT_EQ(w[3], 0x00);
    EXPECT_EQ(w[4], 0x01);
    // The session id follows the 4-byte frame header and 14 bytes of message header, low byte
    // first. The top byte is cast before the shift because 0x80 or more, shifted by 24, does not
    // fit a signed int.
    const uint32_t session = w[18] | (w[19] << 8) | (w[20] << 16) | (static_cast<uint32_t>(w[21]) << 24);
    EXPECT_EQ(session, platform::processId());
    const std::string text(w.begin(), w.end());
    EXPECT_NE(text.find("PC-HOST-"), std::string::npos);
    EXPECT_NE(text.find("info"), std::string::npos);
}

TEST(MonitoredLink, OwnerMayDestroyTheLinkAsSoonAsTheNodeAboveLeaves) {
    // The down step runs on the link's queue thread; the owner destroys the link as soon
    // as it hears of it, while that thread is still on its way out of the link.
    UpperNode upper;
    linktest::RecordingCallback owner;
    // LinkFailed is recorded before it sleeps, so WaitFailed returns while the queue thread is
    // still inside the callback. The reset below therefore has to wait for that thread.
    owner.SetLingerMs(100);
    auto link = std::make_unique<ScriptedLink>(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 0, &owner);
    link->Activate();
    OrvProtocol::MonitoredAgree agree;  // no time-outs: no pings
    link->Feed(ControlFrame(OrvProtocol::MonitorCode::Agree, &agree));
    ASSERT_TRUE(owner.WaitReady(1, 2000));
    ASSERT_TRUE(upper.WaitRegistered(1, 2000));
    upper.DeactivateQueue();
    ASSERT_TRUE(owner.WaitFailed(1, 2000));
    link.reset();
    upper.ActivateQueue(true);
}

TEST(MonitoredLink, OfferedTimeoutsAreClampedWithATraceLine) {
    struct Case {
        uint32_t local, remote, lost;
        uint32_t wantLocal, wantRemote, wantLost;
        bool reported;
    };
    const Case cases[] = {
        {1, 1, 0xFFFFFFFFu, MonitoredLink::kMinLocalMs, MonitoredLink::kMinRemoteMs, MonitoredLink::kMaxTimeoutMs,
         true},
        {1, 9000, 2000, MonitoredLink::kMinLocalMs, 9000, 2000, true},  // no ping storm
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, MonitoredLink::kMaxTimeoutMs, MonitoredLink::kMaxTimeoutMs, 0, true},
        {9000, 7000, 2000, 9000, 7000, 2000, false},
        {0, 0, 0, 0, 0, 0, false},  // no pings stays no pings
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        testsupport::RecordingTraceHandler trace;
        UpperNode upper;
        linktest::RecordingCallback owner;
        ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kCallingSide, 0, &owner);
        link.Activate();
        link.Feed(AgreeFrame(c.local, c.remote, c.lost));
        ASSERT_TRUE(owner.WaitReady(1, 2000));
        const OrvProtocol::MonitorTimeout t = link.GetNegotiated();
        EXPECT_EQ(t.local, c.wantLocal);
        EXPECT_EQ(t.remote, c.wantRemote);
        EXPECT_EQ(t.lost, c.wantLost);
        EXPECT_EQ(trace.Contains("Offered time-outs out of range"), c.reported);
    }
}

TEST(MonitoredLink, NegotiateOfferIsClampedOnTheAnsweringSide) {
    testsupport::RecordingTraceHandler trace;
    UpperNode upper;
    linktest::RecordingCallback owner;
    ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kAnsweringSide, 0, &owner);
    link.SetTimeouts(5000, 5000, 1000);
    link.Activate();
    OrvProtocol::MonitoredNegotiate negotiate;
    negotiate.timeouts.local = 1;
    negotiate.timeouts.remote = 1;
    negotiate.timeouts.lost = 0xFFFFFFFFu;
    link.Feed(ControlFrame(OrvProtocol::MonitorCode::Negotiate, &negotiate));
    ASSERT_TRUE(owner.WaitReady(1, 2000));
    const OrvProtocol::MonitorTimeout t = link.GetNegotiated();
    EXPECT_EQ(t.local, MonitoredLink::kMinLocalMs);
    EXPECT_EQ(t.remote, MonitoredLink::kMinRemoteMs);
    EXPECT_EQ(t.lost, MonitoredLink::kMaxTimeoutMs);  // the sum no longer wraps
    EXPECT_TRUE(trace.Contains("Offered time-outs out of range (local 1 remote 1 lost 4294967295)"));
}

TEST(MonitoredLink, SilenceIsDetectedWhileAWriteIsStuck) {
    // The queue thread's write never returns; the ping thread must still see the other
    // end fall silent, take the link down, and so end the write.
    UpperNode upper;
    linktest::RecordingCallback owner;
    ScriptedLink link(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 0, &owner);
    link.Activate();
    // The limit is remote 300 plus lost 200; local is not part of it.
    link.Feed(AgreeFrame(100, 300, 200));  // silence limit 500 ms
    ASSERT_TRUE(owner.WaitReady(1, 2000));
    link.BlockPacketWrites();
    std::thread writer([&] { link.Send(4, link.GetVersion(), OrvPacket(64), 0); });
    ASSERT_TRUE(link.WaitPacketWriteBlocked(2000));
    EXPECT_TRUE(owner.WaitFailed(1, 3000));
    EXPECT_EQ(link.GetResult(), static_cast<uint32_t>(MonitoredLink::kResultPingLost));
    // This returns only once the connection is closed, since nothing else ends the wait in
    // SendData.
    writer.join();
    EXPECT_TRUE(Ended(link, 2000));
}

TEST(MonitoredLink, StopEndsAStuckWriteAtOnce) {
    // No Goodbye queued behind the stuck frame: closing comes first and ends the write.
    UpperNode upper;
    linktest::RecordingCallback owner;
    auto link = std::make_unique<ScriptedLink>(nullptr, upper.GetNetwork(), MonitoredLink::kCallingSide, 0, &owner);
    link->Activate();
    // Here the silence limit is 32000 ms, so the ping check cannot be what ends the write within
    // the test; Stop has to do it.
    link->Feed(AgreeFrame(30000, 30000, 2000));
    ASSERT_TRUE(owner.WaitReady(1, 2000));
    link->BlockPacketWrites();
    std::thread writer([&] { link->Send(4, link->GetVersion(), OrvPacket(64), 0); });
    ASSERT_TRUE(link->WaitPacketWriteBlocked(2000));
    const auto start = std::chrono::steady_clock::now();
    link->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The writer may still be inside Send when Stop returns, so it is joined before the link is
    // destroyed.
    writer.join();
    link.reset();
}

TEST(MonitoredLink, AControlMessageCutShortIsReportedByItsName) {
    const struct {
        uint8_t code;
        uint8_t bodySize;  // a Greet without a body is whole: its token is optional
        const char* text;
    } cases[] = {
        {OrvProtocol::MonitorCode::WhoAreYou, 0, "Received incomplete who are you package."},
        {OrvProtocol::MonitorCode::Negotiate, 0, "Received incomplete negotiation package."},
        {OrvProtocol::MonitorCode::Agree, 0, "Received incomplete agree package."},
        {OrvProtocol::MonitorCode::Greet, 2, "Received incomplete greet package."},
    };
    for (const auto& c : cases) {
        testsupport::RecordingTraceHandler trace;
        UpperNode upper;
        ScriptedLink link(&trace, upper.GetNetwork(), MonitoredLink::kCallingSide, 0);
        link.Activate();
        const linktest::ShortBody body(c.bodySize);
        link.Feed(ControlFrame(c.code, &body));
        const std::string expected = std::string("OrvStack::MonitoredLink::HandleControlMessage: ") + c.text;
        EXPECT_TRUE(testsupport::Eventually(2000, [&] { return trace.Contains(expected); })) << expected;
        EXPECT_FALSE(link.IsConnected());
    }
}
