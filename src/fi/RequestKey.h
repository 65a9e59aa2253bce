#pragma once
// The key under which a blocking request waits for its response: the remote ORV address
// and the request's messageId, handler and interfaceId, with bit 0 set for requests and
// responses (they share a key) and bit 1 for events.
#include <cstdint>

#include "wire/FiHeader.h"

namespace OrvStack {

// All 16 address bits are kept (a 32-bit key lost those above the lowest 6, so that two
// devices could answer each other's requests). The low 32 bits are the same either way.
inline int64_t MakeRequestKey(uint16_t remoteAddress, const OrvProtocol::FiHeader& header) {
    uint64_t key = remoteAddress;
    key = (key << 8) | header.messageId;
    key = (key << 8) | header.handler;
    key = (key << 8) | header.interfaceId;
    key <<= 2;
    const bool requestOrResponse = header.messageType == OrvProtocol::FiMessageType::Request ||
                                   header.messageType == OrvProtocol::FiMessageType::Response;
    key |= requestOrResponse ? 1u : 2u;
    return static_cast<int64_t>(key);
}

}  // namespace OrvStack
