#pragma once
// Fixtures of the link tests: the simulator as a child process, a node that stands in
// for the ORV layer above a link, and a LinkCallback that records what it is told.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/LinkLayer.h"
#include "link/TcpIpClientImpl.h"
#include "wire/OrvHeader.h"
#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"
#include "process/ChildProcess.h"
#include "support/SimProcess.h"
#include "support/WaitableRecord.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"
#include "serialization/VondSerializeRoot.h"

namespace linktest {

using testsupport::SimProcess;

// Stands where the ORV layer would: records packets and the link's queue announcements,
// and can send packets down to the link that registered with it.
class UpperNode : public OrvStack::NetworkNode, private testsupport::WaitableRecord {
public:
    UpperNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~UpperNode() override { DeactivateQueue(); }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override {
        Record([&] { m_packets.push_back(data); });
    }
    void Register(OrvStack::NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        Record([&] { ++m_registers; });
    }
    void Deregister(OrvStack::NetworkQueuePtr network) override {
        NetworkNode::Deregister(network);
        Record([&] { ++m_deregisters; });
    }
    uint32_t GetNodeType() override { return 4; }

    void SendDown(TopStreamPtr packet) { Send(packet, 0xFFFFFFFFu, false, 0); }

    // An AddToRouterTable; the simulator answers with this client's address.
    void SendAddToRouterTable() {
        auto p = std::make_shared<TopStream>(18);
        const uint8_t bytes[18] = {1, 1, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        p->Write(bytes, sizeof bytes);
        SendDown(p);
    }

    bool WaitPackets(size_t n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_packets.size() >= n; });
    }
    bool WaitRegistered(int n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_registers >= n; });
    }
    bool WaitDeregistered(int n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_deregisters >= n; });
    }
    TopStreamPtr Packet(size_t i) {
        return With([&] { return i < m_packets.size() ? m_packets[i] : nullptr; });
    }
    // The ORV address in the first router acknowledgement received.
    uint16_t AckAddress(unsigned timeoutMs) {
        if (!WaitPackets(1, timeoutMs)) return 0;
        TopStreamPtr p = Packet(0);
        if (!p || p->GetUsedSize() < 18 || p->GetBuffer()[1] != 1 || p->GetBuffer()[14] != 2) return 0;
        return static_cast<uint16_t>(p->GetBuffer()[15] | (p->GetBuffer()[16] << 8));
    }

private:
    std::vector<TopStreamPtr> m_packets;
    int m_registers = 0;
    int m_deregisters = 0;
};

// Stands where the ORV layer would for blocking requests: takes every packet on the thread
// that brings it (the link's receive thread, or a waiting caller that reads the link
// itself). Request sends a packet and waits, as a blocking request does, until as many
// packets have arrived as requests were made, letting the link have it read meanwhile;
// several threads may request at once.
class WaitingNode : public OrvStack::NetworkNode, private testsupport::WaitableRecord {
public:
    WaitingNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~WaitingNode() override { DeactivateQueue(); }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr&, uint32_t) override { Arrived(); }
    bool ReceiveDirect(OrvStack::NetworkQueuePtr, TopStreamPtr&, uint32_t) override {
        Arrived();
        return true;
    }
    void Register(OrvStack::NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        Record([&] { m_registered = true; });
    }
    uint32_t GetNodeType() override { return 4; }

    bool WaitRegistered(unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_registered; });
    }
    uint64_t Arrivals() {
        return With([&] { return m_arrivals; });
    }

    bool Request(TopStreamPtr packet, uint32_t timeoutMs) {
        const OrvStack::NetworkQueuePtr link = GetSendQueue();
        if (!link) return false;
        platform::Event answered(platform::EventReset::Manual, false);
        const uint64_t ticket = Record([&] {
            m_waiting.emplace_back(++m_tickets, answered.handle());
            return m_tickets;
        });
        link->BeginResponseWait();
        Send(packet, 0xFFFFFFFFu, false, 0);
        uint32_t result = platform::kWaitFailed;
        const runtime::Deadline deadline = runtime::Deadline::In(timeoutMs);
        if (!link->WaitReading(answered.handle(), deadline, &result)) result = answered.Wait(deadline.Remaining());
        link->EndResponseWait();
        Record([&] { std::erase_if(m_waiting, [&](const auto& w) { return w.first == ticket; }); });
        return result == platform::kWaitObject0;
    }

private:
    void Arrived() {
        Record([&] {
            ++m_arrivals;
            for (const auto& [ticket, event] : m_waiting)
                if (ticket <= m_arrivals) platform::setEvent(event);
        });
    }

    bool m_registered = false;
    uint64_t m_tickets = 0;
    uint64_t m_arrivals = 0;
    std::vector<std::pair<uint64_t, platform::Handle>> m_waiting;
};

class RecordingCallback : public OrvStack::LinkCallback, private testsupport::WaitableRecord {
public:
    void LinkReady(OrvStack::NetworkQueuePtr queue, uint8_t firstUp) override {
        Record([&] {
            ++m_ready;
            m_first_up.push_back(firstUp);
            m_queue_enabled = queue && queue->IsEnabled();
        });
    }
    void LinkFailed(OrvStack::NetworkQueuePtr, uint8_t rebuild) override {
        const unsigned linger = Record([&] {
            ++m_failed;
            if (rebuild != 0) ++m_rebuilds;
            return m_linger_ms;
        });
        // A slow owner: whoever waits for the failure may already be tearing the link down.
        if (linger != 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    }
    void SetLingerMs(unsigned ms) {
        With([&] { m_linger_ms = ms; });
    }
    bool WaitReady(int n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_ready >= n; });
    }
    bool WaitRebuild(unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_rebuilds >= 1; });
    }
    bool WaitFailed(int n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_failed >= n; });
    }
    int Ready() {
        return With([&] { return m_ready; });
    }
    int Rebuilds() {
        return With([&] { return m_rebuilds; });
    }
    std::vector<uint8_t> FirstUpFlags() {
        return With([&] { return m_first_up; });
    }
    bool QueueWasEnabled() {
        return With([&] { return m_queue_enabled; });
    }

private:
    int m_ready = 0;
    int m_failed = 0;
    int m_rebuilds = 0;
    unsigned m_linger_ms = 0;
    bool m_queue_enabled = false;
    std::vector<uint8_t> m_first_up;
};

// A TCP link layer on the simulator with a node above it, registered in its router.
struct RegisteredClient {
    UpperNode upper;
    RecordingCallback callback;
    std::shared_ptr<OrvStack::TcpIpClientImpl> impl;
    uint16_t address = 0;

    explicit RegisteredClient(const SimProcess& sim, bool registerNow = true)
        : impl(
              std::make_shared<OrvStack::TcpIpClientImpl>(nullptr, "127.0.0.1", sim.Port(), upper.GetNetwork(), 9000)) {
        impl->SetLinkCallback(&callback);
        impl->Activate();
        if (!upper.WaitRegistered(1, 3000)) {
            ADD_FAILURE() << "link did not come up";
            return;
        }
        if (registerNow) {
            upper.SendAddToRouterTable();
            address = upper.AckAddress(3000);
            EXPECT_NE(address, 0);
        }
    }
    ~RegisteredClient() { impl->Deactivate(); }
};

// A control message body of a few zero bytes, too short for any body the link reads but
// a Greet's (whose token is optional).
class ShortBody : public VondSerializeRoot {
public:
    explicit ShortBody(uint8_t size) : m_size(size) {}
    void ParseBinaryStream(TopStream&) override {}
    void WriteBinaryStream(TopStream& stream) const override {
        for (uint8_t i = 0; i < m_size; ++i) stream.WriteUInt8(0);
    }

private:
    uint8_t m_size;
};

}  // namespace linktest
