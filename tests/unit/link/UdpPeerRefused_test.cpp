// Where the UDP link's socket is connected to the instrument, the system refuses the link's
// datagrams once the instrument's port has closed, and says so on the socket's next send or
// receive (Windows says so even unconnected). That must neither end the link nor take it
// down, so that the instrument coming back on the same port finds it as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "link/UdpIpLink.h"
#include "platform/Socket.h"
#include "platform/Waitable.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"
#include "support/WaitableRecord.h"

using namespace OrvStack;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// An instrument that answers every datagram with the same bytes, on a port of its own or
// on the one given.
class EchoInstrument {
public:
    explicit EchoInstrument(uint16_t port = 0) {
        m_socket = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        if (platform::bindSocket(m_socket, platform::SocketAddress::ipv4(kLoopback, port)) != 0) {
            platform::closeSocket(m_socket);
            m_socket = platform::kInvalidSocket;
            return;
        }
        // The echo looks at its stop flag this often.
        platform::setReceiveTimeout(m_socket, 50);
        m_echo = std::thread([this] { Echo(); });
    }
    ~EchoInstrument() { Close(); }

    bool Bound() const { return m_socket != platform::kInvalidSocket; }
    uint16_t Port() const { return platform::localPort(m_socket); }
    // Stops answering and closes the port.
    void Close() {
        m_stop.store(true);
        if (m_echo.joinable()) m_echo.join();
        if (m_socket != platform::kInvalidSocket) platform::closeSocket(m_socket);
        m_socket = platform::kInvalidSocket;
    }

private:
    void Echo() {
        std::vector<uint8_t> buffer(65536);
        while (!m_stop.load()) {
            platform::SocketAddress from;
            const int n = platform::recvFromSocket(m_socket, buffer.data(), static_cast<int>(buffer.size()), &from);
            if (n > 0) platform::sendToSocket(m_socket, buffer.data(), n, from);
        }
    }

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    std::atomic<bool> m_stop{false};
    std::thread m_echo;
};

// The node above, sending one request at a time: whatever comes back while it waits is its
// answer (a request that found no instrument is never answered).
class RequestingNode : public NetworkNode, private testsupport::WaitableRecord {
public:
    RequestingNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~RequestingNode() override { DeactivateQueue(); }

    void Receive(NetworkQueuePtr, TopStreamPtr&, uint32_t) override { Arrived(); }
    bool ReceiveDirect(NetworkQueuePtr, TopStreamPtr&, uint32_t) override {
        Arrived();
        return true;
    }
    void Register(NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        Record([&] { m_registered = true; });
    }
    uint32_t GetNodeType() override { return 4; }
    bool WaitRegistered(unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_registered; });
    }

    bool Request(TopStreamPtr packet, uint32_t timeoutMs) {
        const NetworkQueuePtr link = GetSendQueue();
        if (!link) return false;
        platform::Event answered(platform::EventReset::Manual, false);
        Record([&] { m_waiting = answered.handle(); });
        link->BeginResponseWait();
        Send(packet, 0xFFFFFFFFu, false, 0);
        uint32_t result = platform::kWaitFailed;
        // The caller reads the link itself when it may, as a host's request does.
        if (!link->WaitReading(answered.handle(), timeoutMs, &result)) result = answered.Wait(timeoutMs);
        link->EndResponseWait();
        Record([&] { m_waiting = nullptr; });
        return result == platform::kWaitObject0;
    }

private:
    void Arrived() {
        Record([&] {
            if (m_waiting != nullptr) platform::setEvent(m_waiting);
        });
    }

    bool m_registered = false;
    platform::Handle m_waiting = nullptr;
};

TopStreamPtr Package() {
    auto p = std::make_shared<TopStream>(20);
    std::vector<uint8_t> bytes(20, 0x5C);
    bytes[6] = 20;
    bytes[7] = 0;
    p->Write(bytes.data(), 20);
    return p;
}

}  // namespace

TEST(UdpIpLink, KeepsItsLinkWhileTheInstrumentsPortIsClosedAndTakesItBackThere) {
    platform::socketStartup();
    auto first = std::make_unique<EchoInstrument>();
    ASSERT_TRUE(first->Bound());
    const uint16_t port = first->Port();
    RequestingNode upper;
    linktest::RecordingCallback owner;
    {
        const platform::SocketHandle s =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        UdpIpLink link(nullptr, s, platform::SocketAddress::ipv4(kLoopback, port), upper.GetNetwork(), &owner, 1);
        ASSERT_EQ(link.Activate(), 1u);
        ASSERT_TRUE(upper.WaitRegistered(2000));
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(upper.Request(Package(), 3000)) << "request " << i;

        // Every request now comes back refused, to whoever reads the link at the time: the
        // waiting caller first, then the receive thread once the caller has handed back.
        first->Close();
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(upper.Request(Package(), 100)) << "request " << i;
        EXPECT_TRUE(link.IsConnected());
        EXPECT_FALSE(owner.WaitFailed(1, 0));

        EchoInstrument again(port);
        if (!again.Bound()) GTEST_SKIP() << "port " << port << " was taken meanwhile";
        EXPECT_TRUE(upper.Request(Package(), 3000));
        EXPECT_TRUE(link.IsConnected());
        EXPECT_FALSE(owner.WaitFailed(1, 0));
        EXPECT_EQ(link.GetResult(), MonitoredLinkUdp::kResultNone);
    }
    platform::socketCleanup();
}

TEST(UdpIpLink, ADatagramSentWhileAnEarlierOneIsReportedRefusedStillLeaves) {
    // No receive thread: nobody takes the refusal off the socket before the next send.
    platform::socketStartup();
    auto first = std::make_unique<EchoInstrument>();
    ASSERT_TRUE(first->Bound());
    const uint16_t port = first->Port();
    first->Close();
    {
        const platform::SocketHandle s =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        linktest::UpperNode upper;
        UdpIpLink link(nullptr, s, platform::SocketAddress::ipv4(kLoopback, port), upper.GetNetwork(), nullptr, 1);
        const TopStreamPtr package = Package();
        ASSERT_EQ(link.SendData(package->GetBuffer(), 20, false), 20);  // refused, which the socket keeps
        // A plain datagram socket on the port stands for the instrument back.
        const platform::SocketHandle back =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        if (platform::bindSocket(back, platform::SocketAddress::ipv4(kLoopback, port)) != 0) {
            platform::closeSocket(back);
            GTEST_SKIP() << "port " << port << " was taken meanwhile";
        }
        platform::setReceiveTimeout(back, 3000);
        ASSERT_EQ(link.SendData(package->GetBuffer(), 20, false), 20);
        uint8_t got[64];
        platform::SocketAddress from;
        EXPECT_EQ(platform::recvFromSocket(back, got, sizeof got, &from), 20);
        platform::closeSocket(back);
    }
    platform::socketCleanup();
}
