// BSD sockets with Winsock's shape: errors are mapped to the Win32 codes and kept per
// thread, so code above sees one set of values.
#include "platform/Socket.h"

#include "platform/common/SocketOptions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstring>

namespace platform {
namespace {

// Starts at 0 in each thread and is written by failures and by setLastSocketError. A successful
// call leaves the old value standing, so it means something only right after a call has reported
// failure.
thread_local int32_t t_lastError = 0;

// Several errno values share one result, so the mapping can't be turned back. It also serves
// pendingSocketError, where 0 means no error and must stay 0.
int32_t mapErrno(int e) {
    switch (e) {
        case 0:
            return 0;
        case EINTR:
            return kWsaEIntr;
        // EBADF is what the kernel answers for descriptor -1, so a call made with kInvalidSocket
        // (fdOf gives -1) ends up as kWsaENotSock in most functions below without a check of its
        // own.
        case EBADF:
            return kWsaENotSock;
        case EACCES:
        case EPERM:
            return kWsaEAcces;
        case EFAULT:
            return kWsaEFault;
        case EINVAL:
            return kWsaEInval;
        case EMFILE:
        case ENFILE:
            return kWsaEMFile;
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        // Where EAGAIN and EWOULDBLOCK are the same number, as on Linux, two case labels would not
        // compile, hence the guard around the other one.
        case EWOULDBLOCK:
            return kWsaEWouldBlock;
        case EINPROGRESS:
            return kWsaEInProgress;
        case EALREADY:
            return kWsaEAlready;
        case ENOTSOCK:
            return kWsaENotSock;
        case EMSGSIZE:
            return kWsaEMsgSize;
        case EPROTOTYPE:
            return kWsaEProtoType;
        case ENOPROTOOPT:
            return kWsaENoProtoOpt;
        case EPROTONOSUPPORT:
            return kWsaEProtoNoSupport;
        case ESOCKTNOSUPPORT:
            return kWsaESocktNoSupport;
        case EOPNOTSUPP:
            return kWsaEOpNotSupp;
        case EAFNOSUPPORT:
            return kWsaEAfNoSupport;
        case EADDRINUSE:
            return kWsaEAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaEAddrNotAvail;
        case ENETDOWN:
            return kWsaENetDown;
        case ENETUNREACH:
            return kWsaENetUnreach;
        case ECONNABORTED:
            return kWsaEConnAborted;
        case ECONNRESET:
        // EPIPE is what a send gets on a connection that can no longer be written. MSG_NOSIGNAL on
        // the sends below turns the signal into this error.
        case EPIPE:
            return kWsaEConnReset;
        case ENOBUFS:
        case ENOMEM:
            return kWsaENoBufs;
        case EISCONN:
            return kWsaEIsConn;
        case ENOTCONN:
            return kWsaENotConn;
        case ESHUTDOWN:
            return kWsaEShutdown;
        case ETIMEDOUT:
            return kWsaETimedOut;
        case ECONNREFUSED:
            return kWsaEConnRefused;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return kWsaEHostUnreach;
        // An errno without a case of its own is reported as an invalid argument, so a new case is
        // needed before callers can tell it apart.
        default:
            return kWsaEInval;
    }
}

// Reads errno, so it must run directly after the failed call, before anything else that may change
// errno. It returns kSocketError so that callers can fail in one expression.
int fail() {
    t_lastError = mapErrno(errno);
    return kSocketError;
}

// A send or receive that failed. A datagram socket connected to its peer reports a datagram
// that peer refused earlier (ICMP port unreachable) as ECONNREFUSED on a later call, where
// Winsock says WSAECONNRESET; only a connect is refused in Winsock's terms.
int failTransfer() {
    if (errno == ECONNREFUSED) {
        t_lastError = kWsaEConnReset;
        return kSocketError;
    }
    return fail();
}

// Leaves t_lastError alone: success does not clear an earlier code.
int ok() {
    return 0;
}

// A receive that found nothing: on a non-blocking socket that is "would block", but on a
// blocking one it is the SO_RCVTIMEO time-out, which Winsock reports as WSAETIMEDOUT.
int failReceive(int fd) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
            t_lastError = kWsaETimedOut;
            return kSocketError;
        }
    }
    errno = e;
    return failTransfer();
}

// Gives -1 for kInvalidSocket, a number that is never an open descriptor, so the system call
// rejects it instead of touching some other file.
int fdOf(SocketHandle socket) {
    return socket == kInvalidSocket ? -1 : static_cast<int>(socket);
}

// getaddrinfo returns its own EAI codes and does not use errno for them, so they need a separate
// table.
int32_t mapResolveError(int code) {
    switch (code) {
        case EAI_NONAME:
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_FAIL:
            return kWsaNoRecovery;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
        case EAI_FAMILY:
            return kWsaEAfNoSupport;
        case EAI_SOCKTYPE:
            return kWsaESocktNoSupport;
        case EAI_SERVICE:
            return kWsaTypeNotFound;
        case EAI_MEMORY:
            return kWsaNotEnoughMemory;
        case EAI_BADFLAGS:
            return kWsaEInval;
        case EAI_SYSTEM:
            // Only for EAI_SYSTEM is the real cause in errno, so this function has to be called
            // before anything else can overwrite it.
            return mapErrno(errno);
        default:
            return kWsaNoRecovery;
    }
}

int familyValue(AddressFamily family) {
    switch (family) {
        case AddressFamily::IPv4:
            return AF_INET;
        case AddressFamily::IPv6:
            return AF_INET6;
        // AF_UNSPEC lets the resolver return IPv4 and IPv6 results alike.
        default:
            return AF_UNSPEC;
    }
}

const sockaddr* asSockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

}  // namespace

uint32_t parseDottedIpv4(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    in_addr addr{};
    // inet_aton accepts the same forms as Winsock's inet_addr (a.b.c.d, a.b.c, a.b, a).
    if (inet_aton(text, &addr) == 0) return 0xFFFFFFFFu;
    return ntohl(addr.s_addr);
}

// BSD sockets need no set-up per process, so this has nothing to do and reports success.
int32_t socketStartup() {
    return 0;
}

void socketCleanup() {}

// Returns the error code itself, not kSocketError, and stores the same code for lastSocketError.
// On failure results is not touched.
int32_t resolveAddress(const char* host, const char* port, AddressFamily family, SocketType type,
                       std::vector<SocketAddress>* results) {
    addrinfo hints{};
    hints.ai_family = familyValue(family);
    // Naming both type and protocol keeps getaddrinfo from listing every address once per socket
    // type.
    hints.ai_socktype = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        int32_t code = mapResolveError(rc);
        t_lastError = code;
        return code;
    }
    // The list is owned here and freed right after this call, so results must not keep pointers
    // into it.
    detail::copyAddresses(list, results);
    freeaddrinfo(list);
    return 0;
}

SocketHandle createSocket(AddressFamily family, SocketType type) {
    // A socket needs one definite family, so anything other than IPv6 becomes IPv4 here, while
    // familyValue turns the same input into AF_UNSPEC.
    int domain = family == AddressFamily::IPv6 ? AF_INET6 : AF_INET;
    // Setting close-on-exec in the socket call itself leaves no gap in which another thread could
    // fork and exec with the descriptor still inheritable.
    int kind = (type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    int fd = ::socket(domain, kind, protocol);
    // Descriptor 0 is valid, so only negative values count as failure.
    if (fd < 0) {
        fail();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

int closeSocket(SocketHandle socket) {
    int fd = fdOf(socket);
    if (fd < 0) {
        t_lastError = kWsaENotSock;
        return kSocketError;
    }
    // The descriptor is gone even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail();
    return ok();
}

int shutdownSocket(SocketHandle socket, ShutdownHow how) {
    // Any value other than Receive or Send closes both directions.
    int h = how == ShutdownHow::Receive ? SHUT_RD : how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fdOf(socket), h) == 0 ? ok() : fail();
}

namespace detail {
// level and name go to the kernel unchanged, so callers must pass this platform's constants and
// not the Winsock numbers.
int setIntOption(SocketHandle socket, int level, int name, int value) {
    return ::setsockopt(fdOf(socket), level, name, &value, sizeof value) == 0 ? ok() : fail();
}
int getIntOption(SocketHandle socket, int level, int name, int32_t* value) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fdOf(socket), level, name, &v, &len) != 0) return fail();
    // Written only on success, so the caller's variable keeps its old value after a failure. A
    // null pointer just checks that the option can be read.
    if (value) *value = v;
    return ok();
}
}  // namespace detail

// The time is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us. A value of 0 means no time-out at all, so receives then wait without limit. When the time
// runs out, failReceive reports kWsaETimedOut.
int setReceiveTimeout(SocketHandle socket, uint32_t milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? ok() : fail();
}

int setIdleReadLimit(SocketHandle socket, uint32_t idleMs) {
    // A blocking receive that times out reports kWsaETimedOut (failReceive).
    return setReceiveTimeout(socket, idleMs);
}

int setNonBlocking(SocketHandle socket, bool on) {
    // The flags are read first so that the other status flags survive the write. failReceive later
    // reads the same O_NONBLOCK bit to tell a time-out from "would block".
    int flags = ::fcntl(fdOf(socket), F_GETFL, 0);
    if (flags < 0) return fail();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fdOf(socket), F_SETFL, flags) == 0 ? ok() : fail();
}

int bytesAvailable(SocketHandle socket, uint32_t* bytes) {
    // FIONREAD fills in an int, so the count goes through a local of that type before the
    // conversion.
    int n = 0;
    if (::ioctl(fdOf(socket), FIONREAD, &n) != 0) return fail();
    if (bytes) *bytes = static_cast<uint32_t>(n);
    return ok();
}

int bindSocket(SocketHandle socket, const SocketAddress& address) {
    return ::bind(fdOf(socket), asSockaddr(address), address.length) == 0 ? ok() : fail();
}

int listenSocket(SocketHandle socket, int backlog) {
    return ::listen(fdOf(socket), backlog) == 0 ? ok() : fail();
}

SocketHandle acceptSocket(SocketHandle socket, SocketAddress* peer) {
    SocketAddress a;
    // Tells the kernel how much room there is and comes back as the real address length, which is
    // stored in a.length.
    socklen_t len = sizeof a.bytes;
    int fd;
    do {
        // A new connection does not inherit close-on-exec from the listener, so it is asked for
        // again here.
        fd = ::accept4(fdOf(socket), reinterpret_cast<sockaddr*>(a.bytes), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A listener shut down from another thread reports EINVAL; Winsock says WSAEINTR
        // for a blocking call that was cancelled.
        if (errno == EINVAL) {
            t_lastError = kWsaEIntr;
            return kInvalidSocket;
        }
        fail();
        return kInvalidSocket;
    }
    a.length = len;
    // peer is written only once a connection has been accepted.
    if (peer) *peer = a;
    return static_cast<SocketHandle>(fd);
}

// For a non-blocking socket kSocketError with kWsaEWouldBlock means the connect is under way. The
// caller can then use waitWritable and, once that returns 1, pendingSocketError to learn how it
// ended.
int connectSocket(SocketHandle socket, const SocketAddress& address) {
    if (::connect(fdOf(socket), asSockaddr(address), address.length) == 0) return ok();
    if (errno == EINPROGRESS) {
        t_lastError = kWsaEWouldBlock;  // what Winsock says for a non-blocking connect
        return kSocketError;
    }
    return fail();
}

int connectDatagramSocket(SocketHandle socket, const SocketAddress& peer) {
    return connectSocket(socket, peer);
}

int localAddress(SocketHandle socket, SocketAddress* address) {
    SocketAddress a;
    socklen_t len = sizeof a.bytes;
    if (::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(a.bytes), &len) != 0) return fail();
    a.length = len;
    if (address) *address = a;
    return ok();
}

// Gives 0 both on failure and for a socket that has no port yet. After binding to port 0 it
// returns the port the system picked.
uint16_t localPort(SocketHandle socket) {
    SocketAddress a;
    return localAddress(socket, &a) == 0 ? a.port() : 0;
}

int sendSocket(SocketHandle socket, const void* bytes, int length) {
    if (length < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::send(fdOf(socket), bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? failTransfer() : static_cast<int>(n);
}

// Two buffers as one message; false (with the Winsock code set) for a negative length.
// Small ones are copied together and leave through a plain send, which costs the kernel less
// than a message with two parts; larger ones go as they are.
class GatherMessage {
public:
    static constexpr size_t kJoinedBytes = 2048;

    GatherMessage(const void* first, int firstLength, const void* second, int secondLength)
        : valid(firstLength >= 0 && secondLength >= 0) {
        if (!valid) {
            t_lastError = kWsaEInval;
            return;
        }
        const size_t firstSize = static_cast<size_t>(firstLength), secondSize = static_cast<size_t>(secondLength);
        if (secondSize == 0 || firstSize == 0) {
            m_plain = firstSize == 0 ? second : first;
            m_plainSize = firstSize + secondSize;
        } else if (firstSize + secondSize <= kJoinedBytes) {
            std::memcpy(m_joined, first, firstSize);
            std::memcpy(m_joined + firstSize, second, secondSize);
            m_plain = m_joined;
            m_plainSize = firstSize + secondSize;
        } else {
            m_parts[0].iov_base = const_cast<void*>(first);
            m_parts[0].iov_len = firstSize;
            m_parts[1].iov_base = const_cast<void*>(second);
            m_parts[1].iov_len = secondSize;
            m_message.msg_iov = m_parts;
            m_message.msg_iovlen = 2;
        }
    }

    // One send call (a signal restarts it); the bytes taken, or -1 with errno set.
    ssize_t Send(int fd, int flags) {
        ssize_t n;
        do {
            n = m_plain != nullptr ? ::send(fd, m_plain, m_plainSize, flags) : ::sendmsg(fd, &m_message, flags);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    const bool valid;

private:
    const void* m_plain = nullptr;
    size_t m_plainSize = 0;
    iovec m_parts[2] = {};
    msghdr m_message{};
    unsigned char m_joined[kJoinedBytes];
};

int sendSocketGather(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength) {
    GatherMessage gather(first, firstLength, second, secondLength);
    if (!gather.valid) return kSocketError;
    const ssize_t n = gather.Send(fdOf(socket), MSG_NOSIGNAL);
    return n < 0 ? failTransfer() : static_cast<int>(n);
}

int recvSocket(SocketHandle socket, void* buffer, int capacity) {
    if (capacity < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::recv(fdOf(socket), buffer, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    // 0 is not an error: on a stream it means the peer has finished sending, or that capacity was
    // 0.
    return n < 0 ? failReceive(fdOf(socket)) : static_cast<int>(n);
}

int recvSocketNow(SocketHandle socket, void* buffer, int capacity) {
    if (capacity < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::recv(fdOf(socket), buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        t_lastError = kWsaEWouldBlock;
        return kSocketError;
    }
    return failTransfer();
}

int sendToSocket(SocketHandle socket, const void* bytes, int length, const SocketAddress& to) {
    if (length < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::sendto(fdOf(socket), bytes, static_cast<size_t>(length), MSG_NOSIGNAL, asSockaddr(to), to.length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? failTransfer() : static_cast<int>(n);
}

namespace {

// recvfrom with flags; a failure is left in errno for the caller to report.
int receiveFrom(SocketHandle socket, void* buffer, int capacity, SocketAddress* from, int flags) {
    // Received into a local first, so from stays unchanged when the call fails. Both callers have
    // already refused a negative capacity.
    SocketAddress a;
    socklen_t len = sizeof a.bytes;
    ssize_t n;
    do {
        n = ::recvfrom(fdOf(socket), buffer, static_cast<size_t>(capacity), flags, reinterpret_cast<sockaddr*>(a.bytes),
                       &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    a.length = len;
    if (from) *from = a;
    return static_cast<int>(n);
}

}  // namespace

int recvFromSocketNow(SocketHandle socket, void* buffer, int capacity, SocketAddress* from) {
    if (capacity < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    const int n = receiveFrom(socket, buffer, capacity, from, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        t_lastError = kWsaEWouldBlock;
        return kSocketError;
    }
    return failTransfer();
}

int recvFromSocket(SocketHandle socket, void* buffer, int capacity, SocketAddress* from) {
    if (capacity < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    const int n = receiveFrom(socket, buffer, capacity, from, 0);
    // Winsock reports an unbound datagram socket as WSAEINVAL; Linux would just block or
    // auto-bind, so nothing to map for that.
    return n >= 0 ? n : failReceive(fdOf(socket));
}

namespace {

// 1 when the socket is ready for events, 0 on time-out, kSocketError on failure.
int waitForEvents(SocketHandle socket, short events, uint32_t timeoutMs) {
    pollfd p{};
    p.fd = fdOf(socket);
    p.events = events;
    // poll takes an int and waits forever on a negative one. 0xFFFFFFFF asks for that on purpose;
    // other values above 0x7FFFFFFF, such as 3000000000, are cut to 2147483647 so the cast can't
    // turn them negative by accident.
    int timeout = timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs);
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) return fail();
    if (rc == 0) return 0;
    // POLLERR and POLLHUP are set even when not asked for and count as ready here, so the caller's
    // next send or receive brings out the actual error.
    if (p.revents & POLLNVAL) {
        t_lastError = kWsaENotSock;
        return kSocketError;
    }
    return 1;
}

}  // namespace

namespace {

// Milliseconds left until deadline (kInfinite stays kInfinite); 0 once it has passed.
class SendDeadline {
public:
    // The steady clock keeps the deadline right when the system time is changed. m_infinite must
    // stay declared before m_end, because members are initialised in that order and m_end uses it.
    explicit SendDeadline(uint32_t timeoutMs)
        : m_infinite(timeoutMs == 0xFFFFFFFFu),
          m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_infinite ? 0 : timeoutMs)) {}
    uint32_t Left() const {
        if (m_infinite) return 0xFFFFFFFFu;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        // Part milliseconds are dropped, so 0.6 ms left already counts as passed. A finite result
        // never exceeds the original time-out and so can't be mistaken for 0xFFFFFFFF.
        return left.count() <= 0 ? 0 : static_cast<uint32_t>(left.count());
    }

private:
    bool m_infinite;
    std::chrono::steady_clock::time_point m_end;
};

bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

}  // namespace

int sendSocketGatherWithin(SocketHandle socket, const void* first, int firstLength, const void* second,
                           int secondLength, uint32_t timeoutMs) {
    GatherMessage gather(first, firstLength, second, secondLength);
    if (!gather.valid) return kSocketError;
    const SendDeadline deadline(timeoutMs);
    for (;;) {
        // Never blocking in the call itself: the wait below is the only one, and it ends.
        const ssize_t n = gather.Send(fdOf(socket), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (!WouldBlock(errno)) return failTransfer();
        const uint32_t left = deadline.Left();
        if (left == 0) {
            t_lastError = kWsaETimedOut;
            return kSocketError;
        }
        // A shut-down or failed connection wakes the wait; the send then says why.
        if (waitForEvents(socket, POLLOUT, left) < 0) return kSocketError;
    }
}

int sendToSocketWithin(SocketHandle socket, const void* bytes, int length, const SocketAddress& to,
                       uint32_t timeoutMs) {
    if (length < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    const SendDeadline deadline(timeoutMs);
    for (;;) {
        const ssize_t n = ::sendto(fdOf(socket), bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   asSockaddr(to), to.length);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (!WouldBlock(errno)) return failTransfer();
        const uint32_t left = deadline.Left();
        if (left == 0) {
            t_lastError = kWsaEWouldBlock;
            return kSocketError;
        }
        if (waitForEvents(socket, POLLOUT, left) < 0) return kSocketError;
    }
}

int sendSocketGatherNow(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength,
                        uint32_t /*boundMs*/) {
    GatherMessage gather(first, firstLength, second, secondLength);
    if (!gather.valid) return kSocketError;
    const ssize_t n = gather.Send(fdOf(socket), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (!WouldBlock(errno)) return failTransfer();
    t_lastError = kWsaEWouldBlock;
    return 0;
}

int sendToSocketNow(SocketHandle socket, const void* bytes, int length, const SocketAddress& to, uint32_t /*boundMs*/) {
    if (length < 0) {
        t_lastError = kWsaEInval;
        return kSocketError;
    }
    for (;;) {
        const ssize_t n = ::sendto(fdOf(socket), bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   asSockaddr(to), to.length);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (!WouldBlock(errno)) return failTransfer();
        t_lastError = kWsaEWouldBlock;
        return 0;
    }
}

// Also returns 1 when the peer has closed, since a receive would then return 0 at once, and on a
// listener when a connection is waiting.
int waitReadable(SocketHandle socket, uint32_t timeoutMs) {
    return waitForEvents(socket, POLLIN, timeoutMs);
}

int recvSocketWithin(SocketHandle socket, void* buffer, int capacity, uint32_t timeoutMs) {
    // Mostly the bytes are there already: then the read is the only call.
    const int n = recvSocketNow(socket, buffer, capacity);
    if (n >= 0 || t_lastError != kWsaEWouldBlock || timeoutMs == 0) return n;
    const int ready = waitForEvents(socket, POLLIN, timeoutMs);
    if (ready < 0) return kSocketError;
    if (ready == 0) {
        t_lastError = kWsaEWouldBlock;
        return kSocketError;
    }
    return recvSocketNow(socket, buffer, capacity);
}

int waitWritable(SocketHandle socket, uint32_t timeoutMs) {
    return waitForEvents(socket, POLLOUT, timeoutMs);
}

int pendingSocketError(SocketHandle socket, int32_t* code) {
    int value = 0;
    socklen_t len = sizeof value;
    // Reading SO_ERROR also clears it, so a second call normally gives 0. The return value says
    // only whether the query worked; the socket's own error goes to code and not to t_lastError.
    if (::getsockopt(fdOf(socket), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return fail();
    if (code) *code = mapErrno(value);
    return ok();
}

int32_t lastSocketError() {
    return t_lastError;
}

// The code is stored as given, without mapErrno, so pass a Win32 code and not an errno.
void setLastSocketError(int32_t code) {
    t_lastError = code;
}

std::string socketErrorText(int32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case kWsaEIntr:
            return "A blocking operation was interrupted.";
        case kWsaEAcces:
            return "Permission denied.";
        case kWsaEInval:
            return "An invalid argument was supplied.";
        case kWsaEMFile:
            return "Too many open sockets.";
        case kWsaEWouldBlock:
            return "A non-blocking socket operation could not be completed immediately.";
        case kWsaENotSock:
            return "An operation was attempted on something that is not a socket.";
        case kWsaEMsgSize:
            return "A message sent on a datagram socket was larger than the buffer.";
        case kWsaEAfNoSupport:
            return "An address incompatible with the requested protocol was used.";
        case kWsaEAddrInUse:
            return "Only one usage of each socket address is normally permitted.";
        case kWsaEAddrNotAvail:
            return "The requested address is not valid in its context.";
        case kWsaENetUnreach:
            return "A socket operation was attempted to an unreachable network.";
        case kWsaEConnAborted:
            return "An established connection was aborted by the software in your host machine.";
        case kWsaEConnReset:
            return "An existing connection was forcibly closed by the remote host.";
        case kWsaENoBufs:
            return "No buffer space available.";
        case kWsaENotConn:
            return "The socket is not connected.";
        case kWsaEShutdown:
            return "The socket has been shut down.";
        case kWsaETimedOut:
            return "The connection attempt timed out.";
        case kWsaEConnRefused:
            return "No connection could be made because the target machine actively refused it.";
        case kWsaEHostUnreach:
            return "A socket operation was attempted to an unreachable host.";
        case kWsaHostNotFound:
            return "No such host is known.";
        case kWsaTryAgain:
            return "This is usually a temporary error during hostname resolution.";
        case kWsaNoRecovery:
            return "A non-recoverable error occurred during a database lookup.";
        case kWsaNoData:
            return "The requested name is valid, but no data of the requested type was found.";
        // Codes without a sentence above, such as kWsaEInProgress, show their number. The longest
        // result, with -2147483648, takes 25 characters and fits the buffer.
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "Socket error %d.", static_cast<int>(code));
            return text;
        }
    }
}

}  // namespace platform
