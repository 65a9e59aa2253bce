#pragma once
// Sockets: Winsock 2.2 on Windows, BSD sockets elsewhere, behind one small Winsock-shaped
// interface. Calls return what their Winsock namesakes return (kSocketError, -1, on
// failure); lastSocketError() then gives the failure as a Win32 code (kWsa*), the same
// set on every platform. The error is kept per thread.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = uintptr_t;  // SOCKET on Windows
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);
constexpr int kSocketError = -1;

// Win32 socket error codes (WSAGetLastError values).
constexpr int32_t kWsaEIntr = 10004;
constexpr int32_t kWsaEBadF = 10009;
constexpr int32_t kWsaEAcces = 10013;
constexpr int32_t kWsaEFault = 10014;
constexpr int32_t kWsaEInval = 10022;
constexpr int32_t kWsaEMFile = 10024;
constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEInProgress = 10036;
constexpr int32_t kWsaEAlready = 10037;
constexpr int32_t kWsaENotSock = 10038;
constexpr int32_t kWsaEMsgSize = 10040;
constexpr int32_t kWsaEProtoType = 10041;
constexpr int32_t kWsaENoProtoOpt = 10042;
constexpr int32_t kWsaEProtoNoSupport = 10043;
constexpr int32_t kWsaESocktNoSupport = 10044;
constexpr int32_t kWsaEOpNotSupp = 10045;
constexpr int32_t kWsaEAfNoSupport = 10047;
constexpr int32_t kWsaEAddrInUse = 10048;
constexpr int32_t kWsaEAddrNotAvail = 10049;
constexpr int32_t kWsaENetDown = 10050;
constexpr int32_t kWsaENetUnreach = 10051;
constexpr int32_t kWsaEConnAborted = 10053;
constexpr int32_t kWsaEConnReset = 10054;
constexpr int32_t kWsaENoBufs = 10055;
constexpr int32_t kWsaEIsConn = 10056;
constexpr int32_t kWsaENotConn = 10057;
constexpr int32_t kWsaEShutdown = 10058;
constexpr int32_t kWsaETimedOut = 10060;
constexpr int32_t kWsaEConnRefused = 10061;
constexpr int32_t kWsaEHostUnreach = 10065;
constexpr int32_t kWsaNotInitialised = 10093;
constexpr int32_t kWsaTypeNotFound = 10109;
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;
constexpr int32_t kWsaNotEnoughMemory = 8;

// Reference-counted WSAStartup(2.2) / WSACleanup. Returns 0 or the error code.
int32_t socketStartup();
void socketCleanup();

enum class AddressFamily { Unspecified, IPv4, IPv6 };
enum class SocketType { Stream, Datagram };  // TCP, UDP
enum class ShutdownHow { Receive, Send, Both };

// A socket address (sockaddr_in or sockaddr_in6 bytes). Length 0 = no address.
struct SocketAddress {
    alignas(8) unsigned char bytes[28] = {};
    uint32_t length = 0;

    AddressFamily family() const;
    uint16_t port() const;                                // host byte order
    bool sameEndpoint(const SocketAddress& other) const;  // family, address and port
    std::string toString() const;                         // "127.0.0.1:5555", "[::1]:5555"

    // ipv4HostOrder is the address as a number (0x7F000001 = 127.0.0.1).
    static SocketAddress ipv4(uint32_t ipv4HostOrder, uint16_t port);
    static SocketAddress ipv6Loopback(uint16_t port);
};

// inet_addr: a dotted IPv4 text as a host-order number; 0xFFFFFFFF when it is not one.
uint32_t parseDottedIpv4(const char* text);

// getaddrinfo for (host, port) with the given family and socket type. Returns 0 with
// every result in order (an entry whose address the system left out has length 0), or
// the resolution error as a Win32 code (kWsaHostNotFound, kWsaTryAgain, ...).
int32_t resolveAddress(const char* host, const char* port, AddressFamily family, SocketType type,
                       std::vector<SocketAddress>* results);

// New socket (TCP for Stream, UDP for Datagram), not inherited by child processes.
SocketHandle createSocket(AddressFamily family, SocketType type);
int closeSocket(SocketHandle socket);
// Both (and Receive) also make a recv or accept blocked on this socket in another thread
// return; the handle stays valid until closeSocket.
int shutdownSocket(SocketHandle socket, ShutdownHow how);

int setNoDelay(SocketHandle socket, bool on);                       // TCP_NODELAY
int setReuseAddress(SocketHandle socket, bool on);                  // SO_REUSEADDR
int setReceiveTimeout(SocketHandle socket, uint32_t milliseconds);  // SO_RCVTIMEO, 0 = none
// After it, a blocking recvSocket or recvFromSocket that gets nothing for idleMs fails with
// kWsaETimedOut and leaves the socket as it was (0 switches it off again): how a reading
// thread learns that its connection has gone quiet. POSIX: the receive time-out. Windows,
// where a receive that timed out leaves the socket in an undefined state: a blocking
// receive on such a socket first waits up to idleMs for input.
int setIdleReadLimit(SocketHandle socket, uint32_t idleMs);
int getSendBufferSize(SocketHandle socket, int32_t* bytes);         // SO_SNDBUF
int setSendBufferSize(SocketHandle socket, int32_t bytes);
int getReceiveBufferSize(SocketHandle socket, int32_t* bytes);  // SO_RCVBUF
int setReceiveBufferSize(SocketHandle socket, int32_t bytes);
int setNonBlocking(SocketHandle socket, bool on);          // ioctlsocket FIONBIO
int bytesAvailable(SocketHandle socket, uint32_t* bytes);  // ioctlsocket FIONREAD

int bindSocket(SocketHandle socket, const SocketAddress& address);
int listenSocket(SocketHandle socket, int backlog);
SocketHandle acceptSocket(SocketHandle socket, SocketAddress* peer);  // peer may be null
int connectSocket(SocketHandle socket, const SocketAddress& address);
// Fixes the one peer of a datagram socket, where the system keeps such a socket usable after
// the peer has refused a datagram: sends then need no address looked up each time, and only
// the peer's datagrams arrive (see sendSocket). 0 when done; kSocketError otherwise, with
// kWsaEOpNotSupp where datagram sockets stay unconnected (Windows), and the socket is unchanged.
int connectDatagramSocket(SocketHandle socket, const SocketAddress& peer);
// Local address of a bound socket, and just its port (0 on failure).
int localAddress(SocketHandle socket, SocketAddress* address);
uint16_t localPort(SocketHandle socket);

// Byte counts or kSocketError. Sending never raises a signal on a closed connection.
// A datagram socket connected to its peer (connectDatagramSocket) sends and receives through these
// too, and takes datagrams from that peer only; a datagram the peer refused earlier shows on
// a later send or receive as kWsaEConnReset, as Winsock reports it.
int sendSocket(SocketHandle socket, const void* bytes, int length);
int recvSocket(SocketHandle socket, void* buffer, int capacity);
// One send of two buffers back to back (WSASend with two buffers): a frame header and its
// payload leave in one system call (small ones may be copied together for it). Returns the
// bytes taken from both, in order.
int sendSocketGather(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength);
int sendToSocket(SocketHandle socket, const void* bytes, int length, const SocketAddress& to);
// Sends with a bound: as sendSocketGather, but waits at most timeoutMs for the socket to
// take anything, so that a peer that stops reading cannot hold the caller. Returns the
// bytes taken from both buffers (> 0 unless both are empty), or kSocketError;
// kWsaETimedOut when nothing could go within the time. kInfinite waits as long as it takes.
int sendSocketGatherWithin(SocketHandle socket, const void* first, int firstLength, const void* second,
                           int secondLength, uint32_t timeoutMs);
// One datagram, waiting at most timeoutMs for room in the socket's buffer; kWsaEWouldBlock
// when there was none in that time.
int sendToSocketWithin(SocketHandle socket, const void* bytes, int length, const SocketAddress& to, uint32_t timeoutMs);
// Sends without waiting for room: the bytes the socket takes at once (0, with
// kWsaEWouldBlock, when it has none), or kSocketError. Windows cannot take a part of a send
// and leave the rest: there a socket that has room takes the whole of a send of at most
// kSendNowLimit bytes, which may then wait up to boundMs (kWsaETimedOut after that); a longer
// send is not tried (0).
constexpr int kSendNowLimit = 4096;
int sendSocketGatherNow(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength,
                        uint32_t boundMs);
// One datagram without waiting for room: its length, 0 (kWsaEWouldBlock) when the socket has
// no room now, or kSocketError. On Windows as sendSocketGatherNow.
int sendToSocketNow(SocketHandle socket, const void* bytes, int length, const SocketAddress& to, uint32_t boundMs);
int recvFromSocket(SocketHandle socket, void* buffer, int capacity, SocketAddress* from);
// Receives that never wait: the bytes there now (a stream's end: 0), or kSocketError
// (kWsaEWouldBlock when nothing has arrived).
int recvSocketNow(SocketHandle socket, void* buffer, int capacity);
int recvFromSocketNow(SocketHandle socket, void* buffer, int capacity, SocketAddress* from);
// Reads what has arrived, waiting at most timeoutMs when nothing has: the bytes read (a
// stream's end: 0), or kSocketError (kWsaEWouldBlock when nothing came in that time). Where
// the system allows it, it reads before it waits, so that bytes already there cost one call.
int recvSocketWithin(SocketHandle socket, void* buffer, int capacity, uint32_t timeoutMs);

// Waits until the socket is readable (data, end of stream, a pending connection or an
// error). 1 readable, 0 time-out, kSocketError on failure. kInfinite (0xFFFFFFFF) waits
// forever.
int waitReadable(SocketHandle socket, uint32_t timeoutMs);
// Waits until the socket is writable; after a non-blocking connect, until the connection
// is made or has failed (pendingSocketError tells which). Results as waitReadable.
int waitWritable(SocketHandle socket, uint32_t timeoutMs);
// The socket's pending error (SO_ERROR) as a Win32 code, 0 for none; reading clears it.
int pendingSocketError(SocketHandle socket, int32_t* code);

int32_t lastSocketError();
void setLastSocketError(int32_t code);
// The system's text for a Win32 socket error code.
std::string socketErrorText(int32_t code);

}  // namespace platform
