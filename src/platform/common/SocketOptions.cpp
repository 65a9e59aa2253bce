// Socket options that every backend sets the same way, over its own two option calls.
#include "platform/common/SocketOptions.h"

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

using detail::getIntOption;
using detail::setIntOption;

// Each function here is one call to setIntOption or getIntOption with a fixed level and option
// name, and it hands back that call's int unchanged, so success and failure mean whatever the
// backend's two calls make them mean. TCP_NODELAY is addressed at the TCP level and the others at
// SOL_SOCKET; switches go through as exactly 1 or 0.
int setNoDelay(SocketHandle socket, bool on) {
    return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int setReuseAddress(SocketHandle socket, bool on) {
    return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int getSendBufferSize(SocketHandle socket, int32_t* bytes) {
    return getIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

int setSendBufferSize(SocketHandle socket, int32_t bytes) {
    return setIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

int getReceiveBufferSize(SocketHandle socket, int32_t* bytes) {
    return getIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int setReceiveBufferSize(SocketHandle socket, int32_t bytes) {
    return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

}  // namespace platform
