// D-Events read together go up as runs, on a scripted byte stream: all of them, in order,
// with their bytes, whatever pieces the stream comes in (frames cut at the end of a read
// or of the full read buffer); anything else between them goes up alone, in its place,
// and a response that starts a read still goes straight to the request waiting for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LinkTestSupport.h"
#include "ScriptedTcpLink.h"
#include "platform/Threads.h"
#include "support/WaitableRecord.h"
#include "wire/FiHeader.h"
#include "wire/OrvHeader.h"

namespace {

using linktest::AgreeFrame;
using linktest::ScriptedTcpLink;

// A version-0 frame with an FI message of the given type: ORV header (checksum 0, never
// checked), FI header with id as its message id, then `extra` payload bytes from id on.
std::vector<uint8_t> FiFrame(uint8_t fiType, uint8_t id, uint32_t extra = 18) {
    const uint32_t size = OrvProtocol::OrvHeader::kSize + OrvProtocol::FiHeader::kSize + extra;
    std::vector<uint8_t> frame(4 + size, 0);
    const uint8_t lead[4] = {0x4D, 0x53, 0x04, 0x00};
    std::copy(lead, lead + 4, frame.begin());
    uint8_t* orv = frame.data() + 4;
    orv[0] = 1;   // version
    orv[2] = 16;  // to
    orv[4] = 5;   // from
    orv[6] = static_cast<uint8_t>(size);
    orv[7] = static_cast<uint8_t>(size >> 8);
    uint8_t* fi = orv + OrvProtocol::OrvHeader::kSize;
    fi[0] = 2;  // interface
    fi[1] = fiType;
    fi[2] = id;
    for (uint32_t i = 0; i < extra; ++i) fi[OrvProtocol::FiHeader::kSize + i] = static_cast<uint8_t>(id + i);
    return frame;
}

std::vector<uint8_t> Event(uint8_t id) {
    return FiFrame(OrvProtocol::FiMessageType::DEvent, id);
}

// Stands for the ORV layer: records each packet with how it came (on the sender's thread
// or the queue's), and takes responses on the sender's thread, as the ORV layer does for
// a waiting request while its queue is idle.
class RecordingNode : public OrvStack::NetworkNode, private testsupport::WaitableRecord {
public:
    struct Arrival {
        std::vector<uint8_t> bytes;
        bool direct;
    };
    RecordingNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~RecordingNode() override { DeactivateQueue(); }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override { Note(*data, false); }
    bool ReceiveDirect(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override {
        if (data->GetBuffer()[OrvProtocol::OrvHeader::kSize + 1] != OrvProtocol::FiMessageType::Response) return false;
        Note(*data, true);
        return true;
    }
    void Register(OrvStack::NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        Record([&] { m_registered = true; });
    }
    uint32_t GetNodeType() override { return 4; }

    bool WaitRegistered() {
        return WaitUntil(5000, [&] { return m_registered; });
    }
    std::vector<Arrival> WaitArrivals(size_t n) {
        WaitUntil(5000, [&] { return m_arrivals.size() >= n; });
        return With([&] { return m_arrivals; });
    }

private:
    void Note(const TopStream& data, bool direct) {
        Record([&] { m_arrivals.push_back({{data.GetBuffer(), data.GetBuffer() + data.GetUsedSize()}, direct}); });
    }
    std::vector<Arrival> m_arrivals;
    bool m_registered = false;
};

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> PacketOf(const std::vector<uint8_t>& frame) {
    return {frame.begin() + 4, frame.end()};
}

}  // namespace

TEST(EventRun, EventsGoUpAllInOrderWithTheirBytesWhateverPiecesTheyComeIn) {
    // More than the 16 KiB read buffer holds: the buffer fills and cuts a frame, and so
    // does every piece smaller than the stream.
    std::vector<std::vector<uint8_t>> events;
    for (int i = 0; i < 600; ++i)
        events.push_back(
            FiFrame(OrvProtocol::FiMessageType::DEvent, static_cast<uint8_t>(i), static_cast<uint32_t>(i % 40)));
    std::vector<std::vector<uint8_t>> parts = {AgreeFrame()};
    parts.insert(parts.end(), events.begin(), events.end());
    const std::vector<uint8_t> stream = Concat(parts);
    for (size_t piece : {size_t{1000000}, size_t{1000}, size_t{37}}) {
        SCOPED_TRACE(piece);
        RecordingNode upper;
        ScriptedTcpLink link(upper.GetNetwork(), stream, piece);
        link.Run();
        const auto arrivals = upper.WaitArrivals(events.size());
        ASSERT_EQ(arrivals.size(), events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(arrivals[i].bytes, PacketOf(events[i]));
        }
        // Together, not one by one: a run is what a read brought, up to 4 KiB of events.
        if (piece == 1000000) {
            EXPECT_GE(link.RunsHandedUp(), stream.size() / 4096);
            EXPECT_LE(link.RunsHandedUp(), events.size() / 20);
        } else if (piece == 1000) {
            EXPECT_GE(link.RunsHandedUp(), 20u);
        }
    }
}

TEST(EventRun, WhatIsNotAnEventGoesUpAloneInItsPlaceAndAResponseFirstStraightToItsRequest) {
    const auto response = FiFrame(OrvProtocol::FiMessageType::Response, 200);
    const auto request = FiFrame(OrvProtocol::FiMessageType::Request, 201);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<bool> direct;  // how each arrives
        uint32_t runs;
    };
    const Case cases[] = {
        {"a response between events",
         {Event(1), Event(2), response, Event(3), Event(4)},
         {false, false, false, false, false},
         2},
        {"a response first", {response, Event(1), Event(2), Event(3)}, {true, false, false, false}, 1},
        {"a request and an event alone", {Event(1), Event(2), request, Event(3)}, {false, false, false, false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingNode upper;
        std::vector<std::vector<uint8_t>> parts = {AgreeFrame()};
        parts.insert(parts.end(), c.frames.begin(), c.frames.end());
        ScriptedTcpLink link(upper.GetNetwork(), Concat(parts), 1000000);
        // The handshake's read alone, and the link's queue announced above before the rest
        // comes: the node's queue is idle then, as on a link that has been up a while.
        link.firstPiece = parts.front().size();
        link.beforeSecondRead = [&] { EXPECT_TRUE(upper.WaitRegistered()); };
        link.Run();
        const auto arrivals = upper.WaitArrivals(c.frames.size());
        ASSERT_EQ(arrivals.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(arrivals[i].bytes, PacketOf(c.frames[i]));
            EXPECT_EQ(arrivals[i].direct, c.direct[i]);
        }
        EXPECT_EQ(link.RunsHandedUp(), c.runs);
    }
}
