#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/LinkTestSupport.h"
#include "link/UdpIpClientImpl.h"
#include "link/UdpIpLink.h"
#include "platform/Socket.h"
#include "support/ResourceCount.h"

using namespace OrvStack;
using linktest::RecordingCallback;
using linktest::UpperNode;

namespace {

// A datagram socket on loopback standing in for the instrument, or for a stranger.
class Peer {
public:
    Peer() {
        platform::socketStartup();
        m_socket = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        // 0x7F000001 is 127.0.0.1. Port 0 lets the system pick a free port, so peers in parallel
        // runs do not collide and the real port has to be asked for with localPort.
        platform::bindSocket(m_socket, platform::SocketAddress::ipv4(0x7F000001, 0));
        // Bounds each Read: a datagram that does not come costs 3 seconds and gives an empty
        // result instead of hanging the test.
        platform::setReceiveTimeout(m_socket, 3000);
    }
    ~Peer() {
        platform::closeSocket(m_socket);
        platform::socketCleanup();
    }
    platform::SocketAddress Address() const {
        return platform::SocketAddress::ipv4(0x7F000001, platform::localPort(m_socket));
    }
    std::string PortText() const { return std::to_string(platform::localPort(m_socket)); }

    // One datagram (empty on time-out); from is where it came from.
    std::vector<uint8_t> Read(platform::SocketAddress* from = nullptr) {
        // Larger than any UDP datagram over IPv4, so nothing is cut off on receipt.
        std::vector<uint8_t> buffer(65536);
        platform::SocketAddress f;
        const int n = platform::recvFromSocket(m_socket, buffer.data(), static_cast<int>(buffer.size()), &f);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from != nullptr) *from = f;
        return buffer;
    }
    void SendTo(const platform::SocketAddress& to, const std::vector<uint8_t>& bytes) {
        platform::sendToSocket(m_socket, bytes.data(), static_cast<int>(bytes.size()), to);
    }

private:
    platform::SocketHandle m_socket;
};

// An ORV-shaped package of the given size field, in a stream that may hold more.
TopStreamPtr Package(uint16_t sizeField, uint32_t usedSize, uint8_t fill = 0xAB) {
    auto p = std::make_shared<TopStream>(usedSize);
    std::vector<uint8_t> bytes(usedSize, fill);
    // The size field is little-endian at offsets 6 and 7, so 20 is stored as 14 00 in hex.
    // usedSize must be at least 8 for these two writes to stay inside the vector.
    bytes[6] = static_cast<uint8_t>(sizeField & 0xFF);
    bytes[7] = static_cast<uint8_t>(sizeField >> 8);
    p->Write(bytes.data(), usedSize);
    return p;
}

// Raw bytes as the instrument would send them. Unlike Package, the size field matches the real
// length: 1500 is 0x05DC and is stored as DC 05. The size must be at least 8.
std::vector<uint8_t> Datagram(uint16_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    bytes[6] = static_cast<uint8_t>(size & 0xFF);
    bytes[7] = static_cast<uint8_t>(size >> 8);
    return bytes;
}

// A link on its own socket towards the peer, with the node above and the owner.
struct LinkFixture {
    // Members are destroyed in reverse order, so the link goes before the owner, the node above
    // and the peer it was built with.
    Peer instrument;
    UpperNode upper;
    RecordingCallback owner;
    std::unique_ptr<UdpIpLink> link;
    platform::SocketAddress client;  // learned from the first datagram

    LinkFixture() {
        platform::SocketHandle s =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
        link = std::make_unique<UdpIpLink>(nullptr, s, instrument.Address(), upper.GetNetwork(), &owner, 1);
    }
    // Activates the link and sends one package so that its socket has a port.
    void Start() {
        // A failing ASSERT returns from Start only; the calling test goes on.
        ASSERT_EQ(link->Activate(), 1u);
        ASSERT_TRUE(upper.WaitRegistered(1, 2000));
        // 14 bytes is the smallest package used here that goes out: a bare header.
        upper.SendDown(Package(14, 14));
        ASSERT_EQ(instrument.Read(&client).size(), 14u);
    }
};

}  // namespace

TEST(UdpIpClientImpl, PortAndAddressAreReadWithoutLookup) {
    // Parsing follows stoi: leading blanks and a sign are taken, trailing letters are ignored, and
    // the int is then cut to its low 16 bits. So 70000 gives 70000 - 65536 = 4464, while -1 and
    // 2147483647 (0x7FFFFFFF) both give 65535.
    struct Case {
        const char* port;
        uint16_t expected;
    } cases[] = {{" 4001abc", 4001}, {"6555", 6555}, {"70000", 4464},
                 {"+12", 12},        {"-1", 65535},  {"2147483647", 65535}};
    for (const Case& c : cases) EXPECT_EQ(UdpIpClientImpl::ParsePort(c.port), c.expected) << c.port;

    try {
        UdpIpClientImpl::ParsePort("abc");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    // The first value is far too large; the other two lie one step outside the int range at either
    // end. Overflow is judged on int, not on the 16 bits of a port, which is why 70000 above still
    // passes.
    for (const char* big : {"99999999999", "2147483648", "-2147483649"}) {
        try {
            UdpIpClientImpl::ParsePort(big);
            ADD_FAILURE() << "no exception for " << big;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
    // The lowest int is still in range. It is 0x80000000, whose low 16 bits are 0.
    EXPECT_EQ(UdpIpClientImpl::ParsePort("-2147483648"), 0);

    UpperNode upper;
    UdpIpClientImpl named(nullptr, "localhost", "6555", upper.GetNetwork());
    EXPECT_TRUE(named.GetRemote().sameEndpoint(platform::SocketAddress::ipv4(0xFFFFFFFFu, 6555)));
    UdpIpClientImpl dotted(nullptr, "127.0.0.1", "6555", upper.GetNetwork());
    EXPECT_TRUE(dotted.GetRemote().sameEndpoint(platform::SocketAddress::ipv4(0x7F000001u, 6555)));
    EXPECT_THROW(UdpIpClientImpl(nullptr, "127.0.0.1", "x", upper.GetNetwork()), std::invalid_argument);
}

TEST(UdpIpLink, InvalidSocketIsRefused) {
    UpperNode upper;
    try {
        // The remote address is well formed, so the invalid socket is the one thing the
        // constructor can object to.
        UdpIpLink link(nullptr, platform::kInvalidSocket, platform::SocketAddress::ipv4(0x7F000001, 1),
                       upper.GetNetwork(), nullptr, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UdpIpLink::UdpIpLink() link_socket is invalid.");
    }
}

TEST(UdpIpLink, IsUpAtOnceAndSendsOneDatagramOfTheSizeField) {
    LinkFixture f;
    ASSERT_EQ(f.link->Activate(), 1u);
    // Up before anything was received.
    EXPECT_EQ(f.owner.Ready(), 1);
    EXPECT_EQ(f.owner.FirstUpFlags()[0], 1);
    EXPECT_TRUE(f.owner.QueueWasEnabled());
    EXPECT_TRUE(f.link->IsConnected());
    EXPECT_EQ(f.link->Activate(), 0u);  // already active
    ASSERT_TRUE(f.upper.WaitRegistered(1, 2000));

    f.upper.SendDown(Package(20, 100, 0x11));
    const std::vector<uint8_t> got = f.instrument.Read();
    ASSERT_EQ(got.size(), 20u);  // what lies past the size field stays home
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[6], 20);

    // Too small a size field: dropped, the next one still goes.
    f.upper.SendDown(Package(10, 20));
    f.upper.SendDown(Package(15, 15, 0x22));
    // Datagrams keep their order on loopback, so reading 15 bytes here shows that the package with
    // size field 10 did not go out before it.
    EXPECT_EQ(f.instrument.Read().size(), 15u);
}

TEST(UdpIpLink, TakesDatagramsOnlyFromTheRemoteEndpoint) {
    LinkFixture f;
    f.Start();
    Peer stranger;
    // Another port on the same address, and an empty datagram from it: both ignored.
    stranger.SendTo(f.client, Datagram(20, 0x33));
    // An empty datagram ends the link when the instrument sends it, so the sender has to be
    // checked before the length is looked at.
    stranger.SendTo(f.client, {});
    // Sent last on purpose: once this one has come up, the stranger's two have had their turn, and
    // Packet(0) shows whether either got through.
    f.instrument.SendTo(f.client, Datagram(1500, 0x44));
    ASSERT_TRUE(f.upper.WaitPackets(1, 3000));
    TopStreamPtr p = f.upper.Packet(0);
    EXPECT_EQ(p->GetUsedSize(), 1500u);
    EXPECT_EQ(p->GetBuffer()[100], 0x44);
    EXPECT_TRUE(f.link->IsConnected());
    EXPECT_EQ(f.owner.WaitFailed(1, 100), false);

    // An empty datagram from the instrument ends the link.
    f.instrument.SendTo(f.client, {});
    ASSERT_TRUE(f.owner.WaitFailed(1, 3000));
    ASSERT_TRUE(f.upper.WaitDeregistered(1, 3000));
    // Waits for the receive thread to finish, so that it can no longer change the state read
    // below.
    EXPECT_EQ(platform::waitOne(f.link->GetReceiveThread(), 3000), platform::kWaitObject0);
    EXPECT_FALSE(f.link->IsConnected());
    EXPECT_EQ(f.link->GetResult(), MonitoredLinkUdp::kResultNone);
    EXPECT_EQ(f.upper.Packet(1), nullptr);  // the stranger's bytes never went up
}

TEST(UdpIpLink, DeregisterFromAboveTakesTheLinkDown) {
    LinkFixture f;
    f.Start();
    // The owner destroys the link as soon as it hears, while the link's queue thread,
    // which runs the down step, is still on its way out.
    f.owner.SetLingerMs(100);
    f.upper.DeactivateQueue();  // tells the link that the node above is gone
    ASSERT_TRUE(f.owner.WaitFailed(1, 3000));
    EXPECT_EQ(platform::waitOne(f.link->GetReceiveThread(), 3000), platform::kWaitObject0);
    f.link.reset();
    f.upper.ActivateQueue(true);
}

TEST(UdpIpLink, DestroyingAnUpLinkEndsItsReceiveThread) {
    const int threads = testsupport::countThreads();
    {
        LinkFixture f;
        f.Start();
        EXPECT_GT(testsupport::countThreads(), threads);
        f.link.reset();
        // A zero time-out, because the destructor must have reported the end to the owner before
        // it returned.
        EXPECT_EQ(f.owner.WaitFailed(1, 0), true);
        ASSERT_TRUE(f.upper.WaitDeregistered(1, 3000));
    }
    // The inner scope has closed, so the threads of the node above are gone as well and the count
    // can be compared with the one taken before the fixture.
    if (threads >= 0) {
        EXPECT_EQ(testsupport::countThreads(), threads);
    }
}

TEST(UdpIpClientImpl, LinkIsUpAtOnceAndCarriesPackagesBothWays) {
    Peer instrument;
    UpperNode upper;
    RecordingCallback callback;
    auto impl = std::make_shared<UdpIpClientImpl>(nullptr, "127.0.0.1", instrument.PortText(), upper.GetNetwork());
    // Set before Activate so that the first up report cannot be missed.
    impl->SetLinkCallback(&callback);
    EXPECT_FALSE(impl->IsLinkUp());
    ASSERT_EQ(impl->Activate(), 1u);
    ASSERT_TRUE(callback.WaitReady(1, 3000));
    EXPECT_TRUE(impl->IsLinkUp());
    // Filled with other values first, to show that GetServerInfo overwrites both with empty and 0
    // instead of leaving them alone.
    std::string text = "x";
    uint16_t value = 9;
    impl->GetServerInfo(text, value);
    EXPECT_EQ(text, "");
    EXPECT_EQ(value, 0);

    ASSERT_TRUE(upper.WaitRegistered(1, 2000));
    upper.SendDown(Package(16, 16, 0x55));
    platform::SocketAddress client;
    ASSERT_EQ(instrument.Read(&client).size(), 16u);
    instrument.SendTo(client, Datagram(30, 0x66));
    ASSERT_TRUE(upper.WaitPackets(1, 3000));
    EXPECT_EQ(upper.Packet(0)->GetUsedSize(), 30u);

    // SetLinkCallback on an up link tells the new callback at once.
    RecordingCallback late;
    impl->SetLinkCallback(&late);
    EXPECT_EQ(late.Ready(), 1);
    // late was declared after impl and is destroyed before it, so the client has to be stopped
    // while its callback still exists.
    impl->Deactivate();
    EXPECT_FALSE(impl->IsActive());
    EXPECT_FALSE(impl->IsLinkUp());
}

TEST(UdpIpClientImpl, EndedLinkIsReplacedByANewSocket) {
    Peer instrument;
    UpperNode upper;
    RecordingCallback callback;
    auto impl = std::make_shared<UdpIpClientImpl>(nullptr, "127.0.0.1", instrument.PortText(), upper.GetNetwork());
    impl->SetLinkCallback(&callback);
    ASSERT_EQ(impl->Activate(), 1u);
    ASSERT_TRUE(upper.WaitRegistered(1, 3000));
    upper.SendDown(Package(14, 14));
    platform::SocketAddress first;
    ASSERT_EQ(instrument.Read(&first).size(), 14u);

    instrument.SendTo(first, {});  // the instrument ends the link
    ASSERT_TRUE(callback.WaitFailed(1, 3000));
    // The counts are cumulative: 2 means the replacement link came up, the first one having made
    // it 1.
    ASSERT_TRUE(callback.WaitReady(2, 3000));  // after the short-lived back-off
    ASSERT_TRUE(upper.WaitRegistered(2, 3000));
    upper.SendDown(Package(14, 14));
    platform::SocketAddress second;
    ASSERT_EQ(instrument.Read(&second).size(), 14u);
    EXPECT_FALSE(second.sameEndpoint(first));  // a fresh socket
    impl->Deactivate();
}

TEST(UdpIpClientImpl, DeactivateDuringBackoffReturnsAtOnceAndCyclesLeaveNothing) {
    Peer instrument;
    UpperNode upper;
    // Taken once the peer and the node above exist, so that their own threads and sockets are part
    // of the baseline.
    const int threads = testsupport::countThreads();
    const int descriptors = testsupport::countOpenDescriptors();
    // Many cycles make even a single thread or descriptor kept per cycle show up in the final
    // counts.
    for (int i = 0; i < 50; ++i) {
        RecordingCallback callback;
        auto impl = std::make_shared<UdpIpClientImpl>(nullptr, "127.0.0.1", instrument.PortText(), upper.GetNetwork());
        impl->SetLinkCallback(&callback);
        ASSERT_EQ(impl->Activate(), 1u);
        ASSERT_TRUE(callback.WaitReady(1, 3000));
        // The first cycle is the one that ends the link and so enters the back-off; the others
        // stop a link that is up.
        if (i == 0) {
            upper.WaitRegistered(1, 3000);
            upper.SendDown(Package(14, 14));
            platform::SocketAddress client;
            ASSERT_EQ(instrument.Read(&client).size(), 14u);
            instrument.SendTo(client, {});
            ASSERT_TRUE(callback.WaitFailed(1, 3000));
            // The thread now waits out the back-off on its stop event.
            const auto start = std::chrono::steady_clock::now();
            impl->Deactivate();
            // Deactivate has to wake the waiting thread. Sleeping out the back-off would go past
            // this limit.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
        } else {
            impl->Deactivate();
        }
    }
    // The skip stands after the loop, so the cycles and their time limit are still tested where
    // nothing can be counted.
    if (threads < 0 || descriptors < 0) GTEST_SKIP() << "no thread or descriptor counts here";
    EXPECT_EQ(testsupport::countThreads(), threads);
    EXPECT_EQ(testsupport::countOpenDescriptors(), descriptors);
}

TEST(UdpIpLink, AWaitingCallerReadsItsOwnResponse) {
    // As over TCP: after a response went straight to its only waiter, the next request
    // that waits reads the socket itself.
    Peer instrument;
    linktest::WaitingNode upper;
    platform::SocketHandle s = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Datagram);
    UdpIpLink link(nullptr, s, instrument.Address(), upper.GetNetwork(), nullptr, 1);
    ASSERT_EQ(link.Activate(), 1u);
    ASSERT_TRUE(upper.WaitRegistered(2000));
    // The instrument answers every datagram with the same bytes.
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while (!done.load()) {
            platform::SocketAddress from;
            const std::vector<uint8_t> d = instrument.Read(&from);
            if (!d.empty() && !done.load()) instrument.SendTo(from, d);
        }
    });
    constexpr int kRequests = 200;
    int answered = 0;
    while (answered < kRequests && upper.Request(Package(20, 20), 3000)) ++answered;
    done.store(true);
    instrument.SendTo(instrument.Address(), {0});  // wakes the echo's read
    echo.join();
    EXPECT_EQ(answered, kRequests);
    EXPECT_GT(link.CallerReads(), 0u);
}
