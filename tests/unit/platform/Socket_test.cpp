/*
 * Runs the platform socket layer against real loopback sockets and checks that results and error
 * codes come out in Winsock's terms. The tests on the fixture start the layer before the body and
 * clean it up afterwards, while small owner objects close handles when a scope ends, even if a
 * fatal assertion leaves early. Listeners take a port chosen by the system, which is read back and
 * handed to the connecting side. Most exchanges run on one thread, since a connection completes in
 * the listen queue before it is accepted. Errors are read straight after the failing call, because
 * a later call may replace them.
 */
#include "platform/Socket.h"
#include "support/LocalNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace platform;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Closes its handle at scope end, so an ASSERT that returns early leaks nothing. One object owns
// one handle: a test that closes the socket itself must set s to kInvalidSocket, or the destructor
// would close it a second time.
struct SocketCleanup {
    SocketHandle s = kInvalidSocket;
    explicit SocketCleanup(SocketHandle h) : s(h) {}
    ~SocketCleanup() {
        if (s != kInvalidSocket) closeSocket(s);
    }
};

// A listener on a free loopback port.
SocketHandle listenOnLoopback(uint16_t* port, AddressFamily family = AddressFamily::IPv4) {
    // On success the caller owns the returned handle. On failure the result is kInvalidSocket and
    // *port keeps its old value.
    SocketHandle l = createSocket(family, SocketType::Stream);
    if (l == kInvalidSocket) return l;
    // Port 0 lets the system pick a free port, so parallel runs do not collide on a fixed number.
    SocketAddress a =
        family == AddressFamily::IPv4 ? SocketAddress::ipv4(kLoopback, 0) : SocketAddress::ipv6Loopback(0);
    if (bindSocket(l, a) != 0 || listenSocket(l, 8) != 0) {
        closeSocket(l);
        return kInvalidSocket;
    }
    *port = localPort(l);
    return l;
}

// The sockets are locals of the test body, so they are destroyed before TearDown runs and are
// closed while the layer is still started.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketStartup(), 0); }
    void TearDown() override { socketCleanup(); }
};

}  // namespace

TEST_F(SocketTest, TcpLoopbackExchangeAndOrderlyClose) {
    uint16_t port = 0;
    SocketCleanup listener(listenOnLoopback(&port));
    ASSERT_NE(listener.s, kInvalidSocket);
    ASSERT_NE(port, 0);

    SocketCleanup client(createSocket(AddressFamily::IPv4, SocketType::Stream));
    ASSERT_EQ(setNoDelay(client.s, true), 0);
    // This returns before anyone calls acceptSocket: the handshake finishes in the listener's
    // queue, so no second thread is needed.
    ASSERT_EQ(connectSocket(client.s, SocketAddress::ipv4(kLoopback, port)), 0);
    SocketAddress peer;
    SocketCleanup server(acceptSocket(listener.s, &peer));
    ASSERT_NE(server.s, kInvalidSocket);
    EXPECT_EQ(peer.family(), AddressFamily::IPv4);
    EXPECT_EQ(peer.port(), localPort(client.s));
    EXPECT_EQ(peer.toString(), "127.0.0.1:" + std::to_string(localPort(client.s)));

    // A zero wait is a plain poll. Nothing has been sent yet, so it must report 0 rather than
    // block.
    EXPECT_EQ(waitReadable(server.s, 0), 0);
    const char text[] = "hello";
    ASSERT_EQ(sendSocket(client.s, text, 5), 5);
    EXPECT_EQ(waitReadable(server.s, 2000), 1);
    // Counting the waiting bytes does not consume them: the receive below still gets 5.
    uint32_t available = 0;
    EXPECT_EQ(bytesAvailable(server.s, &available), 0);
    EXPECT_EQ(available, 5u);
    char buffer[16] = {};
    ASSERT_EQ(recvSocket(server.s, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::memcmp(buffer, text, 5), 0);

    // Only the sending half is closed. The server sees that as an orderly end, a receive of 0
    // bytes, not as an error.
    ASSERT_EQ(shutdownSocket(client.s, ShutdownHow::Send), 0);
    EXPECT_EQ(recvSocket(server.s, buffer, sizeof buffer), 0);
}

TEST_F(SocketTest, ErrorsAreWin32Codes) {
    // Refused: a port that was free a moment ago.
    uint16_t port = 0;
    { SocketCleanup l(listenOnLoopback(&port)); }
    // The listener above was closed at its brace, yet port keeps its number, so this connect goes
    // to a port where nobody listens.
    SocketCleanup c(createSocket(AddressFamily::IPv4, SocketType::Stream));
    EXPECT_EQ(connectSocket(c.s, SocketAddress::ipv4(kLoopback, port)), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEConnRefused);

    // Would block: a non-blocking read with nothing there.
    SocketCleanup listener(listenOnLoopback(&port));
    SocketCleanup client(createSocket(AddressFamily::IPv4, SocketType::Stream));
    ASSERT_EQ(connectSocket(client.s, SocketAddress::ipv4(kLoopback, port)), 0);
    SocketCleanup server(acceptSocket(listener.s, nullptr));
    ASSERT_EQ(setNonBlocking(server.s, true), 0);
    char b[4];
    EXPECT_EQ(recvSocket(server.s, b, sizeof b), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEWouldBlock);

    // Reset: writing to a connection whose peer is gone raises no signal.
    closeSocket(server.s);
    // Already closed above, so the owner must not close it again.
    server.s = kInvalidSocket;
    int result = 0;
    // The first sends can succeed because they only queue the byte; the news that the peer is gone
    // comes back later. The loop stops at the first negative result, and 50 bounds it if none
    // comes.
    for (int i = 0; i < 50 && result >= 0; ++i) result = sendSocket(client.s, "x", 1);
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEConnReset);

    EXPECT_EQ(closeSocket(kInvalidSocket), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaENotSock);
}

// A receive time-out on a blocking socket is WSAETIMEDOUT, as Winsock reports it; a
// non-blocking socket with nothing to read says "would block" even with a time-out set.
TEST_F(SocketTest, ReceiveTimeOutIsTimedOutOnlyOnBlockingSockets) {
    // One row per socket type and mode, with the error that an unanswered receive must leave.
    struct Case {
        const char* name;
        SocketType type;
        bool nonBlocking;
        int32_t error;
    };
    const Case cases[] = {
        {"stream, blocking", SocketType::Stream, false, kWsaETimedOut},
        {"datagram, blocking", SocketType::Datagram, false, kWsaETimedOut},
        {"stream, non-blocking", SocketType::Stream, true, kWsaEWouldBlock},
        {"datagram, non-blocking", SocketType::Datagram, true, kWsaEWouldBlock},
    };
    uint16_t port = 0;
    SocketCleanup listener(listenOnLoopback(&port));
    ASSERT_NE(listener.s, kInvalidSocket);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketCleanup s(createSocket(AddressFamily::IPv4, c.type));
        ASSERT_NE(s.s, kInvalidSocket);
        // Each type needs its own setup before a receive can wait for data. The stream connects
        // but is never accepted or written to, and the datagram socket is bound to a port nobody
        // sends to.
        if (c.type == SocketType::Stream)
            ASSERT_EQ(connectSocket(s.s, SocketAddress::ipv4(kLoopback, port)), 0);
        else
            ASSERT_EQ(bindSocket(s.s, SocketAddress::ipv4(kLoopback, 0)), 0);
        // The time-out is set in the non-blocking rows too, to show that it does not change their
        // error.
        ASSERT_EQ(setReceiveTimeout(s.s, 20), 0);
        ASSERT_EQ(setNonBlocking(s.s, c.nonBlocking), 0);
        char b[4];
        if (c.type == SocketType::Stream) {
            EXPECT_EQ(recvSocket(s.s, b, sizeof b), kSocketError);
        } else {
            SocketAddress from;
            EXPECT_EQ(recvFromSocket(s.s, b, sizeof b, &from), kSocketError);
        }
        EXPECT_EQ(lastSocketError(), c.error);
    }
}

// Both threads block in calls on sockets that the main thread then shuts down but does not close.
// The handles stay valid until the joins, so neither thread can be left using a closed one.
TEST_F(SocketTest, ShutdownWakesBlockedReceiveAndAccept) {
    uint16_t port = 0;
    SocketCleanup listener(listenOnLoopback(&port));
    SocketCleanup client(createSocket(AddressFamily::IPv4, SocketType::Stream));
    ASSERT_EQ(connectSocket(client.s, SocketAddress::ipv4(kLoopback, port)), 0);
    SocketCleanup server(acceptSocket(listener.s, nullptr));

    int received = 99;
    std::thread reader([&] {
        char b[8];
        received = recvSocket(client.s, b, sizeof b);
    });
    SocketHandle accepted = kInvalidSocket;
    int32_t acceptError = 0;
    std::thread acceptor([&] {
        accepted = acceptSocket(listener.s, nullptr);
        // Read on the accepting thread, because errno and Winsock's last error are kept per
        // thread.
        acceptError = lastSocketError();
    });
    // Gives both threads time to enter their blocking calls, so that the shutdown has something to
    // wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shutdownSocket(client.s, ShutdownHow::Both), 0);
    shutdownSocket(listener.s, ShutdownHow::Both);
    // The results are plain variables, so they may be read only after the joins.
    reader.join();
    acceptor.join();
    // Either an end of stream (0) or an error (negative) will do; what counts is that the receive
    // returned without data.
    EXPECT_LE(received, 0);
    EXPECT_EQ(accepted, kInvalidSocket);
    EXPECT_NE(acceptError, 0);
}

TEST_F(SocketTest, UdpDatagramsCarryTheirSender) {
    SocketCleanup a(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    SocketCleanup b(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    ASSERT_EQ(bindSocket(a.s, SocketAddress::ipv4(kLoopback, 0)), 0);
    ASSERT_EQ(bindSocket(b.s, SocketAddress::ipv4(kLoopback, 0)), 0);
    SocketAddress aAddr = SocketAddress::ipv4(kLoopback, localPort(a.s));
    SocketAddress bAddr = SocketAddress::ipv4(kLoopback, localPort(b.s));

    char big[1500];
    std::memset(big, 0x5A, sizeof big);
    ASSERT_EQ(sendToSocket(b.s, big, sizeof big, aAddr), 1500);
    // An empty datagram is still a message. It queues behind the large one and is received as 0
    // bytes, which here does not mean that the peer closed.
    ASSERT_EQ(sendToSocket(b.s, big, 0, aAddr), 0);
    char in[2000];
    SocketAddress from;
    EXPECT_EQ(recvFromSocket(a.s, in, sizeof in, &from), 1500);
    EXPECT_TRUE(from.sameEndpoint(bAddr));
    // The same address with another port, then the same port with another address: both parts must
    // match. The cast wraps port 65535 to 0.
    EXPECT_FALSE(from.sameEndpoint(SocketAddress::ipv4(kLoopback, static_cast<uint16_t>(bAddr.port() + 1))));
    EXPECT_FALSE(from.sameEndpoint(SocketAddress::ipv4(0x7F000002u, bAddr.port())));
    EXPECT_EQ(recvFromSocket(a.s, in, sizeof in, &from), 0);  // an empty datagram

    int32_t size = 0;
    ASSERT_EQ(getReceiveBufferSize(a.s, &size), 0);
    EXPECT_GT(size, 0);
    ASSERT_EQ(setReceiveBufferSize(a.s, 65536), 0);
    ASSERT_EQ(setSendBufferSize(a.s, 65536), 0);
    ASSERT_EQ(getSendBufferSize(a.s, &size), 0);
    // At least, not exactly: Linux, for one, reports double the size asked for.
    EXPECT_GE(size, 65536);
}

TEST_F(SocketTest, ConnectedDatagramSocketHearsOnlyItsPeerAndSeesARefusalAsAReset) {
    SocketCleanup peer(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    SocketCleanup stranger(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    SocketCleanup client(createSocket(AddressFamily::IPv4, SocketType::Datagram));
    ASSERT_EQ(bindSocket(peer.s, SocketAddress::ipv4(kLoopback, 0)), 0);
    ASSERT_EQ(bindSocket(stranger.s, SocketAddress::ipv4(kLoopback, 0)), 0);
    const SocketAddress peerAddr = SocketAddress::ipv4(kLoopback, localPort(peer.s));
    // A platform may decline to connect datagram sockets. It must then say so with kWsaEOpNotSupp
    // and leave the socket without a port, and the rest of the test does not apply.
    if (connectDatagramSocket(client.s, peerAddr) != 0) {
        EXPECT_EQ(lastSocketError(), kWsaEOpNotSupp);
        EXPECT_EQ(localPort(client.s), 0);  // left as it was
        GTEST_SKIP() << "datagram sockets stay unconnected here";
    }
    const SocketAddress clientAddr = SocketAddress::ipv4(kLoopback, localPort(client.s));
    ASSERT_NE(clientAddr.port(), 0);  // connecting gave it a port

    char in[64];
    EXPECT_EQ(recvSocketWithin(client.s, in, sizeof in, 0), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEWouldBlock);
    // The stranger's datagram goes first but never arrives; the peer's does.
    ASSERT_EQ(sendToSocket(stranger.s, "xx", 2, clientAddr), 2);
    ASSERT_EQ(sendToSocket(peer.s, "abc", 3, clientAddr), 3);
    ASSERT_EQ(recvSocketWithin(client.s, in, sizeof in, 3000), 3);
    EXPECT_EQ(std::memcmp(in, "abc", 3), 0);
    // Nothing is left in the queue, so the stranger's datagram was dropped and not merely
    // delivered after the peer's.
    EXPECT_EQ(recvSocketWithin(client.s, in, sizeof in, 0), kSocketError);

    // Two buffers leave as one datagram, small or large.
    for (const int second : {3, 3000}) {
        // The totals are 5 and 3002 bytes. Both fit the 4096-byte buffer below, so a short count
        // would mean that the datagram was split or cut.
        std::string tail(static_cast<size_t>(second), 'z');
        ASSERT_EQ(sendSocketGatherWithin(client.s, "ab", 2, tail.data(), second, 1000), 2 + second);
        char datagram[4096];
        SocketAddress from;
        ASSERT_EQ(recvFromSocket(peer.s, datagram, sizeof datagram, &from), 2 + second);
        EXPECT_TRUE(from.sameEndpoint(clientAddr));
        EXPECT_EQ(std::string(datagram, 2 + static_cast<size_t>(second)), "ab" + tail);
    }

    // The peer goes away: a datagram to its port is refused, which the next receive
    // reports as Winsock does, once; the socket stays usable.
    ASSERT_EQ(closeSocket(peer.s), 0);
    peer.s = kInvalidSocket;
    // The send itself succeeds; the refusal comes back afterwards and waits on the socket.
    ASSERT_EQ(sendSocket(client.s, "q", 1), 1);
    // A pending error counts as readable, so the wait ends with 1 although no data came.
    ASSERT_EQ(waitReadable(client.s, 3000), 1);
    EXPECT_EQ(recvSocketNow(client.s, in, sizeof in), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEConnReset);
    // The receive above used up the error, so this one finds an ordinary empty socket.
    EXPECT_EQ(recvSocketWithin(client.s, in, sizeof in, 0), kSocketError);
    EXPECT_EQ(lastSocketError(), kWsaEWouldBlock);
}

TEST_F(SocketTest, ResolutionAndDottedAddresses) {
    std::vector<SocketAddress> results;
    ASSERT_EQ(resolveAddress("127.0.0.1", "5555", AddressFamily::IPv4, SocketType::Stream, &results), 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].family(), AddressFamily::IPv4);
    EXPECT_EQ(results[0].port(), 5555);
    // The size of an IPv4 socket address structure.
    EXPECT_EQ(results[0].length, 16u);
    EXPECT_TRUE(results[0].sameEndpoint(SocketAddress::ipv4(kLoopback, 5555)));

    // Which failure comes back depends on the machine's resolver, so four codes are accepted. The
    // last error must match the returned one.
    int32_t rc = resolveAddress(testsupport::UnresolvableHost().c_str(), "5555", AddressFamily::IPv4, SocketType::Stream, &results);
    EXPECT_TRUE(rc == kWsaHostNotFound || rc == kWsaTryAgain || rc == kWsaNoRecovery || rc == kWsaNoData) << rc;
    EXPECT_EQ(lastSocketError(), rc);
    EXPECT_NE(resolveAddress("127.0.0.1", "not-a-port", AddressFamily::IPv4, SocketType::Stream, &results), 0);

    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"127.0.0.1", 0x7F000001u},        {"10.1.2.3", 0x0A010203u}, {"255.255.255.255", 0xFFFFFFFFu},
        {"instrument-7", 0xFFFFFFFFu},     {"", 0xFFFFFFFFu},         {"1.2.3.4.5", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDottedIpv4(c.text), c.value) << c.text;
    EXPECT_EQ(parseDottedIpv4(nullptr), 0xFFFFFFFFu);
}

TEST_F(SocketTest, Ipv6Loopback) {
    uint16_t port = 0;
    SocketCleanup listener(listenOnLoopback(&port, AddressFamily::IPv6));
    if (listener.s == kInvalidSocket) GTEST_SKIP() << "no IPv6 loopback here";
    SocketCleanup client(createSocket(AddressFamily::IPv6, SocketType::Stream));
    ASSERT_EQ(connectSocket(client.s, SocketAddress::ipv6Loopback(port)), 0);
    SocketAddress peer;
    SocketCleanup server(acceptSocket(listener.s, &peer));
    EXPECT_EQ(peer.family(), AddressFamily::IPv6);
    // The address stands in brackets so that its colons are not confused with the one before the
    // port.
    EXPECT_EQ(peer.toString(), "[::1]:" + std::to_string(localPort(client.s)));
}

TEST(SocketErrorText, KnownAndUnknownCodes) {
    EXPECT_NE(socketErrorText(kWsaEConnRefused).find("refused"), std::string::npos);
    // A code without a text of its own falls back to a sentence carrying the number.
    EXPECT_EQ(socketErrorText(12345), "Socket error 12345.");
}
