#pragma once
// What the socket backends share: the two option calls each supplies, for the option
// setters that are the same on every system, and the copy of a resolved address list.
#include <cstdint>
#include <vector>

#include "platform/Socket.h"

struct addrinfo;  // the system's, from getaddrinfo

namespace platform::detail {

int setIntOption(SocketHandle socket, int level, int name, int value);
int getIntOption(SocketHandle socket, int level, int name, int32_t* value);

// Replaces *results (when given) with the addresses of a getaddrinfo list; an entry too
// large for SocketAddress stays empty.
void copyAddresses(const ::addrinfo* list, std::vector<SocketAddress>* results);

}  // namespace platform::detail
