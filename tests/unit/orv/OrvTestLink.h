#pragma once
// Fixtures for tests of the ORV and FI layers without a transport: a node that stands
// where a link would (real queues on both sides), and builders for the packets an
// instrument sends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "wire/OrvHeader.h"
#include "platform/Clock.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"
#include "serialization/TopStream.h"

namespace orvtest {

// The bytes of an FI header.
inline std::vector<uint8_t> FiBytes(uint8_t interfaceId, uint8_t messageType, uint8_t messageId, uint16_t timeout = 0,
                                    uint8_t handler = 0, uint8_t result = 0, uint8_t offset = 0) {
    return {interfaceId, messageType, messageId, static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8),
            handler,     result,      offset};
}

// An ORV packet as an instrument sends it; the checksum by the version's method unless
// withChecksum is false (then 0).
inline TopStreamPtr MakePacket(uint8_t version, uint32_t type, uint16_t to, uint16_t from, uint16_t counter,
                               const std::vector<uint8_t>& payload, bool withChecksum = true) {
    auto p = std::make_shared<TopStream>(static_cast<uint32_t>(14 + payload.size() + 16));
    p->SetPos(14);
    if (!payload.empty()) p->Write(payload.data(), static_cast<uint32_t>(payload.size()));
    OrvProtocol::OrvHeader h;
    h.version = version;
    h.type = type;
    h.to = to;
    h.from = from;
    h.size = static_cast<uint16_t>(p->GetUsedSize());
    h.counter = counter;
    if (withChecksum) {
        OrvProtocol::WriteHeaderWithChecksum(h, *p);
    } else {
        p->SetPos(0);
        h.WriteBinaryStream(*p);
    }
    p->SetPos(0);
    return p;
}

inline TopStreamPtr MakeAck(uint8_t version, uint16_t address, uint8_t routeId = 2) {
    return MakePacket(version, 1, address, 0, 0,
                      {routeId, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), 0}, false);
}

inline bool IsAddToRouterTable(const TopStream& p) {
    return p.GetUsedSize() == 18 && p.GetBuffer()[1] == 1 && p.GetBuffer()[14] == 1;
}

inline OrvProtocol::OrvHeader HeaderOf(const TopStream& p) {
    // Only the header bytes: a whole pooled stream is 64 KiB.
    TopStream copy(14);
    copy.Write(p.GetBuffer(), p.GetUsedSize() < 14 ? p.GetUsedSize() : 14);
    copy.SetPos(0);
    OrvProtocol::OrvHeader h;
    h.ParseBinaryStream(copy);
    return h;
}

// Stands where a link would: announces its queue to the layer above, records what it
// is sent (with the tick it arrived) and sends packets up.
class TestLink : public OrvStack::NetworkNode {
public:
    struct Arrival {
        TopStreamPtr packet;  // a copy: the layer reuses its streams
        uint32_t tick;
    };

    explicit TestLink(OrvStack::NetworkQueuePtr upper, bool queued = true)
        : NetworkNode(L"TestLink", std::move(upper), nullptr, 0) {
        ActivateQueue(queued);
    }
    ~TestLink() override { DeactivateQueue(); }

    void Up() { SendQueueStateChange(true); }
    void Down() { SendQueueStateChange(false); }
    void SendUp(const TopStreamPtr& packet) {
        TopStreamPtr p = packet;
        Send(p, 0xFFFFFFFFu, false, 0);
    }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override {
        std::function<void(const TopStream&)> responder;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_count;
            if (m_keep) {
                m_last = std::make_shared<TopStream>(*data);
                m_arrivals.push_back({m_last, platform::tickCount()});
            }
            responder = m_responder;
        }
        m_changed.notify_all();
        if (responder) responder(*data);
    }
    uint32_t GetNodeType() override { return 8; }

    // Called on the link's queue thread with every packet that arrives.
    void SetResponder(std::function<void(const TopStream&)> responder) {
        std::lock_guard<std::mutex> g(m_lock);
        m_responder = std::move(responder);
    }
    // Counting only: for long runs.
    void KeepArrivals(bool keep) {
        std::lock_guard<std::mutex> g(m_lock);
        m_keep = keep;
    }

    bool WaitCount(size_t n, unsigned timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_count;
    }
    std::vector<Arrival> Arrivals() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_arrivals;
    }
    TopStreamPtr Last() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_last;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_arrivals.clear();
        m_count = 0;
        m_last.reset();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Arrival> m_arrivals;
    TopStreamPtr m_last;
    size_t m_count = 0;
    bool m_keep = true;
    std::function<void(const TopStream&)> m_responder;
};

}  // namespace orvtest
