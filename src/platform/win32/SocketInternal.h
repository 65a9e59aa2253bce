#pragma once
// What the Windows backend's files share about sockets beyond platform/Socket.h.
#include <cstdint>

#include "platform/Socket.h"

namespace platform::win32 {

// True when the socket's receiving side was shut down while Winsock refused the shutdown
// (an unconnected datagram socket): Winsock itself would still let a receive begin.
bool receivingRefusedAfterShutdown(SocketHandle socket);

// Completions that came out of a readiness poller's port for no receive it had begun: an
// overlapped call on an armed socket that did not keep its completion off the port. Zero
// when every overlapped socket call here does.
uint64_t foreignCompletionCount();

}  // namespace platform::win32
