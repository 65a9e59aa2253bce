// A run of packets handed to the ORV layer as one queue item: each is checked and handed
// to its FI layer object in order; a D-Event through a window on the run (no stream of its
// own), anything else (a response among the events, say) in a stream of its own, which
// outlives the run. One that keeps an event's stream after all gets its own copy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "OrvTestLink.h"
#include "orv/OrvLayer.h"
#include "routing/PacketRun.h"
#include "wire/FiHeader.h"

using namespace OrvStack;
using orvtest::FiBytes;
using orvtest::MakePacket;
using orvtest::TestLink;

namespace {

constexpr uint16_t kDevice = 5;

// Keeps every stream it is handed (which no FI layer object does for an event) and the
// bytes it saw then.
class KeepingUser : public IOrvLayerUser {
public:
    struct Seen {
        TopStreamPtr stream;
        std::vector<uint8_t> bytes;
        bool window;
    };
    uint32_t Receive(OrvProtocol::OrvHeader*, TopStreamPtr& packet) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_seen.push_back({packet,
                              {packet->GetBuffer(), packet->GetBuffer() + packet->GetUsedSize()},
                              dynamic_cast<TopStreamWindow*>(packet.get()) != nullptr});
        }
        m_changed.notify_all();
        return 1;
    }
    void Connected() override {}
    void Disconnected() override {}
    void Trace(const std::string&, uint32_t, uint16_t) override {}
    bool UsesClientCallback(FiLayerCallback*) override { return false; }
    FiLayerCallback* GetClientCallback() override { return nullptr; }

    std::vector<Seen> WaitSeen(size_t n) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_seen.size() >= n; });
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

std::vector<uint8_t> PacketBytes(uint8_t fiType, uint8_t id, uint16_t counter) {
    std::vector<uint8_t> payload = FiBytes(2, fiType, id);
    payload.insert(payload.end(), {id, id, id});
    const TopStreamPtr p = MakePacket(1, 0, 16, kDevice, counter, payload);
    return {p->GetBuffer(), p->GetBuffer() + p->GetUsedSize()};
}

}  // namespace

TEST(OrvRun, EventsGoUpThroughAWindowAndAResponseAmongThemInAStreamOfItsOwn) {
    OrvLayer layer(0);
    auto user = std::make_shared<KeepingUser>();
    layer.Activate();
    layer.Connect(kDevice, user, true);
    TestLink link(layer.GetNetwork());
    link.Up();
    ASSERT_TRUE(link.WaitCount(1, 2000));  // the first AddToRouterTable

    using OrvProtocol::FiMessageType::DEvent;
    using OrvProtocol::FiMessageType::Response;
    const std::vector<std::vector<uint8_t>> packets = {PacketBytes(DEvent, 1, 1), PacketBytes(Response, 2, 2),
                                                       PacketBytes(DEvent, 3, 3), PacketBytes(DEvent, 4, 4)};
    auto run = std::make_shared<PacketRun>(1024, 22);
    for (const auto& p : packets) ASSERT_TRUE(run->Append(p.data(), static_cast<uint32_t>(p.size())));
    ASSERT_TRUE(layer.GetNetwork()->SendRunWithin(run, link.GetNetwork(), 0xFFFFFFFFu));
    const auto seen = user->WaitSeen(packets.size());
    ASSERT_EQ(seen.size(), packets.size());

    const bool windows[] = {true, false, true, true};
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].bytes, packets[i]);  // checksum and counter passed: delivered as sent
        EXPECT_EQ(seen[i].window, windows[i]);
    }
    // What the user kept (up to the packet before the last one seen, which the layer was
    // done with) holds its bytes, and none of them in the run, which is filled again next.
    const uint8_t* const begin = run->GetBuffer();
    const uint8_t* const end = begin + run->GetUsedSize();
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const TopStream& kept = *seen[i].stream;
        EXPECT_EQ(std::vector<uint8_t>(kept.GetBuffer(), kept.GetBuffer() + kept.GetUsedSize()), packets[i]);
        EXPECT_TRUE(kept.GetBuffer() < begin || kept.GetBuffer() >= end);
    }
    EXPECT_NE(seen[0].stream.get(), seen[2].stream.get());  // a kept window is not shown again
    layer.Deactivate();
}
