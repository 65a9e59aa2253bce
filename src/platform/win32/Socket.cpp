// Winsock 2.2 behind the platform socket interface. The codes are Winsock's own; the error
// of a failing call is copied at once into per-thread storage, because later Win32 calls
// (thread-local access among them) may overwrite WSAGetLastError before the caller asks.
#include "platform/Socket.h"

#include "platform/common/SocketOptions.h"
#include "platform/win32/SocketInternal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET));
static_assert(kInvalidSocket == INVALID_SOCKET);
static_assert(kSocketError == SOCKET_ERROR);
static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));

thread_local int32_t t_lastError = 0;

void store(int32_t code) {
    t_lastError = code;
}

// A blocking call ended by CancelIoEx or by closing the socket in another thread reports
// the operation as aborted; Winsock's word for a cancelled blocking call is WSAEINTR.
int32_t normalize(int32_t code) {
    return code == WSA_OPERATION_ABORTED ? kWsaEIntr : code;
}

int fail() {
    int32_t code = WSAGetLastError();
    store(normalize(code));
    return kSocketError;
}

SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

int familyValue(AddressFamily family) {
    switch (family) {
        case AddressFamily::IPv4:
            return AF_INET;
        case AddressFamily::IPv6:
            return AF_INET6;
        case AddressFamily::Unspecified:
            break;
    }
    return AF_UNSPEC;
}

const sockaddr* asSockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

void keepFromChildren(SOCKET socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Sockets whose receiving side was shut down while Winsock refused the shutdown itself
// (a listener, an unconnected datagram socket: WSAENOTCONN). Receiving calls refuse to
// start on them, as they would after a real shutdown.
std::mutex& shutLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::unordered_set<SOCKET>& shutSockets() {
    static auto* set = new std::unordered_set<SOCKET>;
    return *set;
}

std::atomic<size_t> g_shutCount{0};  // lets the receive paths skip the lock

bool refusedAfterShutdown(SOCKET socket) {
    const bool shut = win32::receivingRefusedAfterShutdown(static_cast<SocketHandle>(socket));
    if (shut) store(kWsaEIntr);
    return shut;
}

void markShut(SOCKET socket) {
    std::lock_guard<std::mutex> guard(shutLock());
    if (shutSockets().insert(socket).second) g_shutCount.fetch_add(1, std::memory_order_release);
}

void forgetShut(SOCKET socket) {
    if (g_shutCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(shutLock());
    if (shutSockets().erase(socket) != 0) g_shutCount.fetch_sub(1, std::memory_order_release);
}

// Sockets whose blocking receives give up after a quiet while (setIdleReadLimit).
std::mutex& idleLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::unordered_map<SOCKET, uint32_t>& idleLimits() {
    static auto* limits = new std::unordered_map<SOCKET, uint32_t>;
    return *limits;
}

std::atomic<size_t> g_idleCount{0};  // lets the receive paths skip the lock

int waitReady(SocketHandle socket, bool forWriting, uint32_t timeoutMs);

// False (kWsaETimedOut) when the socket has an idle limit and nothing came within it.
bool inputWithinIdleLimit(SOCKET socket) {
    if (g_idleCount.load(std::memory_order_acquire) == 0) return true;
    uint32_t limit = 0;
    {
        std::lock_guard<std::mutex> guard(idleLock());
        const auto found = idleLimits().find(socket);
        if (found == idleLimits().end()) return true;
        limit = found->second;
    }
    if (waitReady(static_cast<SocketHandle>(socket), false, limit) != 0) return true;
    store(kWsaETimedOut);
    return false;
}

void forgetIdleLimit(SOCKET socket) {
    if (g_idleCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(idleLock());
    if (idleLimits().erase(socket) != 0) g_idleCount.fetch_sub(1, std::memory_order_release);
}

bool isListening(SOCKET socket) {
    BOOL listening = FALSE;
    int length = sizeof listening;
    return getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &length) == 0 &&
           listening != FALSE;
}

}  // namespace

bool win32::receivingRefusedAfterShutdown(SocketHandle socket) {
    if (g_shutCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(shutLock());
    return shutSockets().count(native(socket)) != 0;
}

uint32_t parseDottedIpv4(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0xFFFFFFFFu;
    unsigned long value = inet_addr(text);
    if (value == INADDR_NONE) return 0xFFFFFFFFu;
    return ntohl(static_cast<u_long>(value));
}

int32_t socketStartup() {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return rc;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        return WSAVERNOTSUPPORTED;
    }
    return 0;
}

void socketCleanup() {
    WSACleanup();
}

int32_t resolveAddress(const char* host, const char* port, AddressFamily family, SocketType type,
                       std::vector<SocketAddress>* results) {
    addrinfo hints{};
    hints.ai_family = familyValue(family);
    hints.ai_socktype = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* list = nullptr;
    // getaddrinfo's EAI_* values are Winsock codes already.
    int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        store(rc);
        return rc;
    }
    detail::copyAddresses(list, results);
    freeaddrinfo(list);
    return 0;
}

SocketHandle createSocket(AddressFamily family, SocketType type) {
    int domain = family == AddressFamily::IPv6 ? AF_INET6 : AF_INET;
    int kind = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    // Overlapped, as socket() makes them: SO_RCVTIMEO only works on such sockets.
    SOCKET s = WSASocketW(domain, kind, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Before Windows 7 SP1 the no-inherit flag is unknown.
        s = WSASocketW(domain, kind, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) keepFromChildren(s);
    }
    if (s == INVALID_SOCKET) {
        fail();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(s);
}

int closeSocket(SocketHandle socket) {
    forgetShut(native(socket));
    forgetIdleLimit(native(socket));
    return closesocket(native(socket)) == 0 ? 0 : fail();
}

int shutdownSocket(SocketHandle socket, ShutdownHow how) {
    SOCKET s = native(socket);
    int h = how == ShutdownHow::Receive ? SD_RECEIVE : how == ShutdownHow::Send ? SD_SEND : SD_BOTH;
    int rc = shutdown(s, h);
    int32_t error = rc == 0 ? 0 : WSAGetLastError();
    if (how != ShutdownHow::Send && (rc == 0 || error == WSAENOTCONN)) {
        if (rc != 0) markShut(s);
        // Winsock's shutdown does not end a recv or accept blocked in another thread;
        // cancel them (they report WSAEINTR). A recv started later fails by itself.
        CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
        // A listener cannot be shut down in Winsock; taking it as done matches BSD sockets.
        if (rc != 0 && isListening(s)) return 0;
    }
    if (rc == 0) return 0;
    store(error);
    return kSocketError;
}

namespace detail {

int setIntOption(SocketHandle socket, int level, int name, int value) {
    return setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0
                                                                                                             : fail();
}

int getIntOption(SocketHandle socket, int level, int name, int32_t* value) {
    int v = 0;
    int length = sizeof v;
    if (getsockopt(native(socket), level, name, reinterpret_cast<char*>(&v), &length) != 0) return fail();
    if (value != nullptr) *value = v;
    return 0;
}

}  // namespace detail

int setReceiveTimeout(SocketHandle socket, uint32_t milliseconds) {
    DWORD value = milliseconds;  // Winsock takes milliseconds as a DWORD
    return setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : fail();
}

int setIdleReadLimit(SocketHandle socket, uint32_t idleMs) {
    if (idleMs == 0) {
        forgetIdleLimit(native(socket));
        return 0;
    }
    std::lock_guard<std::mutex> guard(idleLock());
    if (idleLimits().insert_or_assign(native(socket), idleMs).second) g_idleCount.fetch_add(1, std::memory_order_release);
    return 0;
}

int setNonBlocking(SocketHandle socket, bool on) {
    u_long value = on ? 1 : 0;
    return ioctlsocket(native(socket), FIONBIO, &value) == 0 ? 0 : fail();
}

int bytesAvailable(SocketHandle socket, uint32_t* bytes) {
    u_long value = 0;
    if (ioctlsocket(native(socket), FIONREAD, &value) != 0) return fail();
    if (bytes != nullptr) *bytes = static_cast<uint32_t>(value);
    return 0;
}

int bindSocket(SocketHandle socket, const SocketAddress& address) {
    return bind(native(socket), asSockaddr(address), static_cast<int>(address.length)) == 0 ? 0 : fail();
}

int listenSocket(SocketHandle socket, int backlog) {
    return listen(native(socket), backlog) == 0 ? 0 : fail();
}

SocketHandle acceptSocket(SocketHandle socket, SocketAddress* peer) {
    SOCKET s = native(socket);
    if (refusedAfterShutdown(s)) return kInvalidSocket;
    SocketAddress a;
    int length = sizeof a.bytes;
    SOCKET accepted = accept(s, reinterpret_cast<sockaddr*>(a.bytes), &length);
    if (accepted == INVALID_SOCKET) {
        fail();
        return kInvalidSocket;
    }
    keepFromChildren(accepted);
    a.length = static_cast<uint32_t>(length);
    if (peer != nullptr) *peer = a;
    return static_cast<SocketHandle>(accepted);
}

int connectSocket(SocketHandle socket, const SocketAddress& address) {
    return connect(native(socket), asSockaddr(address), static_cast<int>(address.length)) == 0 ? 0 : fail();
}

int connectDatagramSocket(SocketHandle, const SocketAddress&) {
    // Left unconnected: under wine a connected datagram socket whose peer has refused a
    // datagram takes no datagram any more, and the peer's return could not be heard.
    store(kWsaEOpNotSupp);
    return kSocketError;
}

int localAddress(SocketHandle socket, SocketAddress* address) {
    SocketAddress a;
    int length = sizeof a.bytes;
    if (getsockname(native(socket), reinterpret_cast<sockaddr*>(a.bytes), &length) != 0) return fail();
    a.length = static_cast<uint32_t>(length);
    if (address != nullptr) *address = a;
    return 0;
}

uint16_t localPort(SocketHandle socket) {
    SocketAddress a;
    return localAddress(socket, &a) == 0 ? a.port() : 0;
}

int sendSocket(SocketHandle socket, const void* bytes, int length) {
    if (length < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    int n = send(native(socket), static_cast<const char*>(bytes), length, 0);
    return n == SOCKET_ERROR ? fail() : n;
}

// Two buffers for one send; false (with the code stored) for a negative length.
bool gatherParts(WSABUF (&parts)[2], const void* first, int firstLength, const void* second, int secondLength) {
    if (firstLength < 0 || secondLength < 0) {
        store(kWsaEInval);
        return false;
    }
    parts[0].len = static_cast<ULONG>(firstLength);
    parts[0].buf = static_cast<CHAR*>(const_cast<void*>(first));
    parts[1].len = static_cast<ULONG>(secondLength);
    parts[1].buf = static_cast<CHAR*>(const_cast<void*>(second));
    return true;
}

int sendSocketGather(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength) {
    WSABUF parts[2];
    if (!gatherParts(parts, first, firstLength, second, secondLength)) return kSocketError;
    DWORD sent = 0;
    if (WSASend(native(socket), parts, 2, &sent, 0, nullptr, nullptr) != 0) return fail();
    return static_cast<int>(sent);
}

int recvSocket(SocketHandle socket, void* buffer, int capacity) {
    if (capacity < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    if (refusedAfterShutdown(native(socket)) || !inputWithinIdleLimit(native(socket))) return kSocketError;
    int n = recv(native(socket), static_cast<char*>(buffer), capacity, 0);
    return n == SOCKET_ERROR ? fail() : n;
}

int recvSocketNow(SocketHandle socket, void* buffer, int capacity) {
    if (capacity < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    if (refusedAfterShutdown(native(socket))) return kSocketError;
    // Nothing buffered: either nothing has come (would block) or the stream has ended (a
    // readable socket with no bytes), which the receive then reports as 0.
    u_long available = 0;
    if (ioctlsocket(native(socket), FIONREAD, &available) != 0) return fail();
    if (available == 0 && waitReadable(socket, 0) != 1) {
        store(kWsaEWouldBlock);
        return kSocketError;
    }
    const int take =
        available == 0 ? capacity : static_cast<int>(std::min<u_long>(available, static_cast<u_long>(capacity)));
    const int n = recv(native(socket), static_cast<char*>(buffer), take, 0);
    return n == SOCKET_ERROR ? fail() : n;
}

int sendToSocket(SocketHandle socket, const void* bytes, int length, const SocketAddress& to) {
    if (length < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    int n =
        sendto(native(socket), static_cast<const char*>(bytes), length, 0, asSockaddr(to), static_cast<int>(to.length));
    return n == SOCKET_ERROR ? fail() : n;
}

int recvFromSocketNow(SocketHandle socket, void* buffer, int capacity, SocketAddress* from) {
    // A readable datagram socket has a datagram (or an error) waiting: the receive takes it
    // at once.
    if (capacity >= 0 && !refusedAfterShutdown(native(socket)) && waitReadable(socket, 0) != 1) {
        store(kWsaEWouldBlock);
        return kSocketError;
    }
    return recvFromSocket(socket, buffer, capacity, from);
}

int recvFromSocket(SocketHandle socket, void* buffer, int capacity, SocketAddress* from) {
    if (capacity < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    if (refusedAfterShutdown(native(socket)) || !inputWithinIdleLimit(native(socket))) return kSocketError;
    SocketAddress a;
    int length = sizeof a.bytes;
    int n = recvfrom(native(socket), static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(a.bytes),
                     &length);
    if (n == SOCKET_ERROR) return fail();
    a.length = static_cast<uint32_t>(length);
    if (from != nullptr) *from = a;
    return n;
}

namespace {

// An overlapped WSASend with a bound: a send that the stack cannot take at once waits on
// its own event at most timeoutMs and is then cancelled. The buffers stay in use until
// the send has completed or its cancellation has, which this waits for.
// The event goes in with its low bit set: a socket armed in a readiness poller belongs to
// its completion port, and without the bit every send would also queue a packet there.
// The system ignores the bit when it signals the event; the waits here use the plain one.
int sendOverlappedWithin(SOCKET s, WSABUF* parts, DWORD count, const SocketAddress* to, uint32_t timeoutMs,
                         int32_t timeoutCode) {
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return fail();
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    DWORD sent = 0;
    const int rc = to == nullptr ? WSASend(s, parts, count, &sent, 0, &overlapped, nullptr)
                                 : WSASendTo(s, parts, count, &sent, 0, asSockaddr(*to), static_cast<int>(to->length),
                                             &overlapped, nullptr);
    int result = kSocketError;
    if (rc == 0 || WSAGetLastError() == WSA_IO_PENDING) {
        bool timedOut = false;
        if (rc != 0) {
            const DWORD waited =
                WSAWaitForMultipleEvents(1, &event, FALSE, timeoutMs == 0xFFFFFFFFu ? WSA_INFINITE : timeoutMs, FALSE);
            if (waited != WSA_WAIT_EVENT_0) {
                timedOut = waited == WSA_WAIT_TIMEOUT;
                CancelIoEx(reinterpret_cast<HANDLE>(s), &overlapped);
                // Done or cancelled, the send signals its event.
                WSAWaitForMultipleEvents(1, &event, FALSE, WSA_INFINITE, FALSE);
            }
        }
        DWORD flags = 0;
        if (WSAGetOverlappedResult(s, &overlapped, &sent, FALSE, &flags)) {
            result = static_cast<int>(sent);
        } else if (timedOut) {
            store(timeoutCode);
        } else {
            fail();
        }
    } else {
        fail();
    }
    WSACloseEvent(event);
    return result;
}

}  // namespace

int sendSocketGatherWithin(SocketHandle socket, const void* first, int firstLength, const void* second,
                           int secondLength, uint32_t timeoutMs) {
    WSABUF parts[2];
    if (!gatherParts(parts, first, firstLength, second, secondLength)) return kSocketError;
    return sendOverlappedWithin(native(socket), parts, 2, nullptr, timeoutMs, kWsaETimedOut);
}

int sendToSocketWithin(SocketHandle socket, const void* bytes, int length, const SocketAddress& to,
                       uint32_t timeoutMs) {
    if (length < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    WSABUF part;
    part.len = static_cast<ULONG>(length);
    part.buf = static_cast<CHAR*>(const_cast<void*>(bytes));
    return sendOverlappedWithin(native(socket), &part, 1, &to, timeoutMs, kWsaEWouldBlock);
}

namespace {

// 1 when the socket is ready (or failed: an error or a failed connect shows in the exception
// set on Windows), 0 on time-out.
int waitReady(SocketHandle socket, bool forWriting, uint32_t timeoutMs) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(native(socket), &ready);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(native(socket), &failed);
    timeval limit{};
    limit.tv_sec = static_cast<long>(timeoutMs / 1000);
    limit.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    int rc = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed,
                    timeoutMs == 0xFFFFFFFFu ? nullptr : &limit);
    if (rc == SOCKET_ERROR) return fail();
    return rc == 0 ? 0 : 1;
}

}  // namespace

// No part of an overlapped send can be taken back: cancelling one that the stack has begun
// may leave bytes on the wire that the caller takes for unsent (under wine nearly every send
// is still pending at first). So a send "now" is only begun when the socket shows room, and
// only for a short one, which room then takes whole; it is not cancelled before boundMs.
namespace {

// 1 when a send of length bytes may begin now, 0 (kWsaEWouldBlock) when it must wait,
// kSocketError when the socket failed.
int mayBeginNow(SocketHandle socket, int length) {
    if (length > kSendNowLimit) {
        store(kWsaEWouldBlock);
        return 0;
    }
    const int ready = waitReady(socket, true, 0);
    if (ready == 0) store(kWsaEWouldBlock);
    return ready;
}

}  // namespace

int sendSocketGatherNow(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength,
                        uint32_t boundMs) {
    WSABUF parts[2];
    if (!gatherParts(parts, first, firstLength, second, secondLength)) return kSocketError;
    const int may = mayBeginNow(socket, firstLength + secondLength);
    if (may <= 0) return may;
    return sendOverlappedWithin(native(socket), parts, 2, nullptr, boundMs, kWsaETimedOut);
}

int sendToSocketNow(SocketHandle socket, const void* bytes, int length, const SocketAddress& to, uint32_t boundMs) {
    if (length < 0) {
        store(kWsaEInval);
        return kSocketError;
    }
    const int may = mayBeginNow(socket, length);
    if (may <= 0) return may;
    WSABUF part;
    part.len = static_cast<ULONG>(length);
    part.buf = static_cast<CHAR*>(const_cast<void*>(bytes));
    return sendOverlappedWithin(native(socket), &part, 1, &to, boundMs, kWsaEWouldBlock);
}

int waitReadable(SocketHandle socket, uint32_t timeoutMs) {
    return waitReady(socket, false, timeoutMs);
}

int recvSocketWithin(SocketHandle socket, void* buffer, int capacity, uint32_t timeoutMs) {
    // Looking first would cost a call more here: a receive now asks how much is there anyway.
    const int ready = waitReady(socket, false, timeoutMs);
    if (ready < 0) return kSocketError;
    if (ready == 0) {
        store(kWsaEWouldBlock);
        return kSocketError;
    }
    return recvSocketNow(socket, buffer, capacity);
}

int waitWritable(SocketHandle socket, uint32_t timeoutMs) {
    return waitReady(socket, true, timeoutMs);
}

int pendingSocketError(SocketHandle socket, int32_t* code) {
    int value = 0;
    int len = sizeof value;
    if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0) return fail();
    if (code) *code = value;
    return 0;
}

int32_t lastSocketError() {
    return t_lastError;
}

void setLastSocketError(int32_t code) {
    store(code);
    WSASetLastError(code);
}

std::string socketErrorText(int32_t code) {
    char* text = nullptr;
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result;
    if (length != 0 && text != nullptr) {
        result.assign(text, length);
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
            result.pop_back();
    }
    if (text != nullptr) LocalFree(text);
    if (result.empty()) {
        char fallback[64];
        std::snprintf(fallback, sizeof fallback, "Socket error %d.", static_cast<int>(code));
        result = fallback;
    }
    return result;
}

}  // namespace platform
