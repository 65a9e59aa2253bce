#pragma once
// The two option calls each socket backend supplies, for the option setters that are the
// same on every system.
#include <cstdint>

#include "platform/Socket.h"

namespace platform::detail {

int setIntOption(SocketHandle socket, int level, int name, int value);
int getIntOption(SocketHandle socket, int level, int name, int32_t* value);

}  // namespace platform::detail
