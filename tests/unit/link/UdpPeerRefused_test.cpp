// Where the UDP link's socket is connected to the instrument, the system refuses the link's
// datagrams once the instrument's port has closed, and says so on the socket's next send or
// receive (Windows says so even unconnected). That must neither end the link nor take it
// down, so that the instrument coming back on the same port finds it as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "link/LinkLayer.h"
#include "link/UdpIpLink.h"
#include "platform/Socket.h"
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

// Stands where the ORV layer would: counts the packets that come up, and sends down.
class PacketNode : public NetworkNode, private testsupport::WaitableRecord {
public:
    PacketNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~PacketNode() override { DeactivateQueue(); }

    void Receive(NetworkQueuePtr, TopStreamPtr&, uint32_t) override {
        Record([&] { ++m_packets; });
    }
    void Register(NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        Record([&] { m_registered = true; });
    }
    uint32_t GetNodeType() override { return 4; }

    void SendDown(TopStreamPtr packet) { Send(packet, 0xFFFFFFFFu, false, 0); }
    bool WaitRegistered(unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_registered; });
    }
    bool WaitPackets(int n, unsigned timeoutMs) {
        return WaitUntil(timeoutMs, [&] { return m_packets >= n; });
    }

private:
    bool m_registered = false;
    int m_packets = 0;
};

// The link's owner, counting how often it heard the link fail.
class FailureCount : public LinkCallback {
public:
    void LinkReady(NetworkQueuePtr, uint8_t) override {}
    void LinkFailed(NetworkQueuePtr, uint8_t) override { m_failed.fetch_add(1); }
    int Failed() const { return m_failed.load(); }

private:
    std::atomic<int> m_failed{0};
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
    PacketNode upper;
    FailureCount owner;
    {
        const platform::SocketHandle s =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        UdpIpLink link(nullptr, s, platform::SocketAddress::ipv4(kLoopback, port), upper.GetNetwork(), &owner, 1);
        ASSERT_EQ(link.Activate(), 1u);
        ASSERT_TRUE(upper.WaitRegistered(2000));
        upper.SendDown(Package());
        ASSERT_TRUE(upper.WaitPackets(1, 3000));

        // Every package now comes back refused, to the receive thread, which reads alone.
        first->Close();
        for (int i = 0; i < 4; ++i) upper.SendDown(Package());

        EchoInstrument again(port);
        if (!again.Bound()) GTEST_SKIP() << "port " << port << " was taken meanwhile";
        upper.SendDown(Package());
        EXPECT_TRUE(upper.WaitPackets(2, 3000));
        EXPECT_TRUE(link.IsConnected());
        EXPECT_EQ(owner.Failed(), 0);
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
        PacketNode upper;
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
