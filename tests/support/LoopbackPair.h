#pragma once
// Both ends of one loopback TCP connection, for tests of what watches or reads one end of
// it. The sockets close with their owners. The caller has started the socket library.
#include <cstdint>
#include <memory>

#include "platform/Socket.h"

namespace testsupport {

constexpr uint32_t kLoopbackIpv4 = 0x7F000001u;

struct Owned {
    platform::SocketHandle s = platform::kInvalidSocket;
    Owned() = default;
    explicit Owned(platform::SocketHandle h) : s(h) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    void reset() {
        if (s != platform::kInvalidSocket) platform::closeSocket(s);
        s = platform::kInvalidSocket;
    }
};

struct TcpPair {
    Owned watched;  // the end under test
    Owned peer;
};

// Null when the connection could not be made.
inline std::unique_ptr<TcpPair> connectTcpPair() {
    using namespace platform;
    Owned listener(createSocket(AddressFamily::IPv4, SocketType::Stream));
    if (listener.s == kInvalidSocket || bindSocket(listener.s, SocketAddress::ipv4(kLoopbackIpv4, 0)) != 0 ||
        listenSocket(listener.s, 4) != 0)
        return nullptr;
    auto pair = std::make_unique<TcpPair>();
    pair->peer.s = createSocket(AddressFamily::IPv4, SocketType::Stream);
    if (pair->peer.s == kInvalidSocket ||
        connectSocket(pair->peer.s, SocketAddress::ipv4(kLoopbackIpv4, localPort(listener.s))) != 0)
        return nullptr;
    pair->watched.s = acceptSocket(listener.s, nullptr);
    if (pair->watched.s == kInvalidSocket) return nullptr;
    setNoDelay(pair->peer.s, true);
    setNoDelay(pair->watched.s, true);
    return pair;
}

}  // namespace testsupport
