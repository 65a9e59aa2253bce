// Socket addresses: the same code on both backends, over each system's own sockaddr types.
#include "platform/Socket.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/common/SocketOptions.h"

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {

AddressFamily SocketAddress::family() const {
    if (length == 0) return AddressFamily::Unspecified;
    // The field's type and offset differ between systems, so both are taken from sockaddr itself;
    // memcpy avoids reading the raw bytes through a pointer of another type.
    decltype(sockaddr::sa_family) f;
    std::memcpy(&f, bytes + offsetof(sockaddr, sa_family), sizeof f);
    if (f == AF_INET) return AddressFamily::IPv4;
    if (f == AF_INET6) return AddressFamily::IPv6;
    return AddressFamily::Unspecified;
}

uint16_t SocketAddress::port() const {
    switch (family()) {
        case AddressFamily::IPv4: {
            sockaddr_in in;
            std::memcpy(&in, bytes, sizeof in);
            return ntohs(in.sin_port);
        }
        case AddressFamily::IPv6: {
            sockaddr_in6 in6;
            std::memcpy(&in6, bytes, sizeof in6);
            return ntohs(in6.sin6_port);
        }
        default:
            // Zero stands for an empty address or another family, so it does not prove that a port
            // was set.
            return 0;
    }
}

// Compares family, address and port only; the IPv6 scope id and flow label play no part. Two
// addresses without a known family are never the same endpoint, not even when both are empty.
bool SocketAddress::sameEndpoint(const SocketAddress& other) const {
    if (family() != other.family()) return false;
    if (family() == AddressFamily::IPv4) {
        sockaddr_in a, b;
        std::memcpy(&a, bytes, sizeof a);
        std::memcpy(&b, other.bytes, sizeof b);
        // Both sides are in network byte order, so they compare without conversion.
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (family() == AddressFamily::IPv6) {
        sockaddr_in6 a, b;
        std::memcpy(&a, bytes, sizeof a);
        std::memcpy(&b, other.bytes, sizeof b);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

std::string SocketAddress::toString() const {
    // Sized for the longest IPv6 text, which also covers IPv4; zero-filled, so it reads as an
    // empty string if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AddressFamily::IPv4) {
        sockaddr_in in;
        std::memcpy(&in, bytes, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        std::string out(text);
        out += ':';
        out += std::to_string(port());
        return out;
    }
    if (family() == AddressFamily::IPv6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, bytes, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        // Brackets keep the port apart from the colons of the address: loopback with port 8080
        // gives [::1]:8080.
        std::string out = "[";
        out += text;
        out += "]:";
        out += std::to_string(port());
        return out;
    }
    return "(none)";
}

SocketAddress SocketAddress::ipv4(uint32_t ipv4HostOrder, uint16_t port) {
    // sockaddr_in6 is the larger of the two structures, so this one check covers the copies in
    // both factories.
    static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(ipv4HostOrder);
    SocketAddress a;
    std::memcpy(a.bytes, &in, sizeof in);
    // A nonzero length is what makes family() look at the bytes at all.
    a.length = sizeof in;
    return a;
}

SocketAddress SocketAddress::ipv6Loopback(uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    SocketAddress a;
    std::memcpy(a.bytes, &in6, sizeof in6);
    a.length = sizeof in6;
    return a;
}

// Replaces the former contents of results, so a null list leaves it empty. The list is only read;
// freeing it stays with the caller.
void detail::copyAddresses(const ::addrinfo* list, std::vector<SocketAddress>* results) {
    if (results == nullptr) return;
    results->clear();
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
        SocketAddress a;
        // A null or oversized address is not copied, yet its node still adds a default-constructed
        // entry, so results has one entry per node, in list order.
        if (p->ai_addr != nullptr && p->ai_addrlen <= sizeof a.bytes) {
            std::memcpy(a.bytes, p->ai_addr, p->ai_addrlen);
            a.length = static_cast<uint32_t>(p->ai_addrlen);
        }
        results->push_back(a);
    }
}

}  // namespace platform
