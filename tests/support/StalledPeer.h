#pragma once
// Instruments that misbehave on loopback, for the link's bounds:
// - StalledPeer answers as an instrument does (greeting, router acknowledgement), and on
//   Stall() stops reading its socket while it goes on pinging (SlowDown() reads slowly
//   first, so that the client's link queue backs up); Freeze() also stops the
//   pings, as a hung instrument would. Its receive window is small, so the client's
//   writes back up after a few frames.
// - HangUpPeer accepts every connection and closes it at once, counting them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/TcpIpLink.h"
#include "platform/OwnedHandle.h"
#include "platform/Socket.h"
#include "platform/Waitable.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"
#include "runtime/CLock.h"

namespace linktest {

// The instrument above its link: acknowledges every AddToRouterTable with kAddress and
// ignores the rest.
class InstrumentNode : public OrvStack::NetworkNode {
public:
    static constexpr uint8_t kAddress = 7;

    InstrumentNode() : NetworkNode(L"Instrument") { ActivateQueue(true); }
    ~InstrumentNode() override { DeactivateQueue(); }

    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override {
        const uint8_t* b = data->GetBuffer();
        if (data->GetUsedSize() >= 15 && b[1] == 0) m_data_packets.fetch_add(1);
        if (data->GetUsedSize() < 15 || b[1] != 1 || b[14] != 1) return;
        const uint8_t ack[18] = {
            static_cast<uint8_t>(b[0] & 0x0F), 1, kAddress, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 2, kAddress, 0, 0};
        auto packet = std::make_shared<TopStream>(18);
        packet->Write(ack, sizeof ack);
        Send(packet, 0xFFFFFFFFu, true, 0);
    }
    uint32_t GetNodeType() override { return 4; }

    // Data packets (ORV type 0) that arrived whole.
    std::atomic<int> m_data_packets{0};
};

// The answering side of one connection, able to stop reading.
class StallableLink : public OrvStack::TcpIpLink {
public:
    StallableLink(platform::SocketHandle s, OrvStack::NetworkQueuePtr network)
        : TcpIpLink(nullptr, s, std::move(network), nullptr, kAnsweringSide) {}
    ~StallableLink() override {
        m_release.Set();
        Stop();  // while the event is still there
    }

    void Stall() { m_stalled.store(true); }
    void Freeze() {
        SetPingsSuppressed(true);
        Stall();
    }

    // Writes bytes as they stand, between the link's own frames (a stray frame, say).
    bool WriteRaw(const std::vector<uint8_t>& bytes) {
        CLock lock(&m_send_lock);
        const auto size = static_cast<int32_t>(bytes.size());
        return SendData(bytes.data(), static_cast<uint32_t>(size), true) == size;
    }

    // Sends a packet, or a Goodbye without closing, as this end's own frames.
    bool SendPacket(TopStreamPtr packet) {
        return Send(OrvProtocol::FrameKind::OrvPacket, GetVersion(), std::move(packet), 0);
    }
    void SayGoodbye() { SendGoodbye(); }

    // Reads a frame only every ms milliseconds, so that the client's queue backs up.
    void SlowDown(uint32_t ms) { m_read_delay.store(ms); }

    bool GetNextMessageFrame(TopStream& header, TopStreamPtr& data) override {
        const uint32_t delay = m_read_delay.load();
        if (delay != 0 && m_release.Wait(delay) == platform::kWaitObject0) return false;
        while (m_stalled.load()) {
            // Reads nothing, yet does not count the client as silent either.
            TouchLastReceive();
            if (m_release.Wait(50) == platform::kWaitObject0) return false;
        }
        const bool got = TcpIpLink::GetNextMessageFrame(header, data);
        std::lock_guard<std::mutex> g(m_trail_lock);
        if (!got)
            m_trail.push_back(kEndOfStream);
        else if ((header.GetBuffer()[2] & 0x0F) == kControlFrame && data && data->GetUsedSize() > 0)
            m_trail.push_back(data->GetBuffer()[0]);
        return got;
    }

    // The control codes this end received, in order, and kEndOfStream where the stream ended.
    static constexpr int kEndOfStream = -1;
    std::vector<int> ControlTrail() {
        std::lock_guard<std::mutex> g(m_trail_lock);
        return m_trail;
    }

private:
    std::atomic<bool> m_stalled{false};
    std::atomic<uint32_t> m_read_delay{0};
    platform::Event m_release{platform::EventReset::Manual, false};
    static constexpr uint8_t kControlFrame = 1;
    std::mutex m_trail_lock;
    std::vector<int> m_trail;
};

// A listener on 127.0.0.1 with a thread that takes its connections.
class LoopbackListener {
public:
    explicit LoopbackListener(int32_t receiveBuffer = 0) {
        platform::socketStartup();
        m_listener = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        // Accepted sockets inherit it, and with it the window they offer.
        if (receiveBuffer != 0) platform::setReceiveBufferSize(m_listener, receiveBuffer);
        platform::bindSocket(m_listener, platform::SocketAddress::ipv4(0x7F000001, 0));
        platform::listenSocket(m_listener, 8);
        m_port = platform::localPort(m_listener);
    }
    virtual ~LoopbackListener() {
        platform::closeSocket(m_listener);
        platform::socketCleanup();
    }

    std::string Port() const { return std::to_string(m_port); }
    int Accepted() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_accepted;
    }
    bool WaitAccepted(int n, unsigned timeoutMs) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_accepted >= n; });
    }

protected:
    // Runs OnAccepted for every connection until StopAccepting.
    void StartAccepting() {
        m_thread = std::thread([this] {
            for (;;) {
                const platform::SocketHandle s = platform::acceptSocket(m_listener, nullptr);
                if (s == platform::kInvalidSocket) return;
                OnAccepted(s);
                std::lock_guard<std::mutex> g(m_lock);
                ++m_accepted;
                m_changed.notify_all();
            }
        });
    }
    void StopAccepting() {
        platform::shutdownSocket(m_listener, platform::ShutdownHow::Both);
        if (m_thread.joinable()) m_thread.join();
    }
    virtual void OnAccepted(platform::SocketHandle s) = 0;

    std::mutex m_lock;
    std::condition_variable m_changed;

private:
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    uint16_t m_port = 0;
    int m_accepted = 0;
    std::thread m_thread;
};

class StalledPeer : public LoopbackListener {
public:
    // The time-outs this end offers; the client's are the lower ones where they are lower.
    StalledPeer(uint32_t local = 200, uint32_t remote = 30000, uint32_t lost = 0)
        : LoopbackListener(4096), m_local(local), m_remote(remote), m_lost(lost) {
        StartAccepting();
    }
    ~StalledPeer() override {
        StopAccepting();
        std::vector<std::unique_ptr<StallableLink>> links;
        {
            std::lock_guard<std::mutex> g(m_lock);
            links.swap(m_links);
        }
        links.clear();
    }

    // On the latest connection.
    void Stall() { Latest()->Stall(); }
    void SlowDown(uint32_t ms) { Latest()->SlowDown(ms); }
    void Freeze() { Latest()->Freeze(); }
    int DataPackets() const { return m_node.m_data_packets.load(); }
    bool WriteRaw(const std::vector<uint8_t>& bytes) { return Latest()->WriteRaw(bytes); }
    bool SendPacket(TopStreamPtr packet) { return Latest()->SendPacket(std::move(packet)); }
    void SayGoodbye() { Latest()->SayGoodbye(); }
    // Ends the latest connection without a Goodbye.
    void HangUp() { Latest()->Abort(); }
    // What the latest connection's end received (see StallableLink::ControlTrail).
    std::vector<int> ControlTrail() { return Latest()->ControlTrail(); }

private:
    void OnAccepted(platform::SocketHandle s) override {
        auto link = std::make_unique<StallableLink>(s, m_node.GetNetwork());
        link->SetTimeouts(m_local, m_remote, m_lost);
        link->Activate();
        std::lock_guard<std::mutex> g(m_lock);
        m_links.push_back(std::move(link));
    }
    StallableLink* Latest() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_links.back().get();
    }

    InstrumentNode m_node;
    const uint32_t m_local, m_remote, m_lost;
    std::vector<std::unique_ptr<StallableLink>> m_links;
};

class HangUpPeer : public LoopbackListener {
public:
    HangUpPeer() { StartAccepting(); }
    ~HangUpPeer() override { StopAccepting(); }

private:
    void OnAccepted(platform::SocketHandle s) override { platform::closeSocket(s); }
};

}  // namespace linktest
