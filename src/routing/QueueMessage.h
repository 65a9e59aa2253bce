#pragma once
// One item of a network queue: a package (with its stream) or a command between nodes.
#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "routing/PacketRun.h"
#include "serialization/TopStream.h"

namespace OrvStack {

class NetworkQueue;
using NetworkQueuePtr = std::shared_ptr<NetworkQueue>;

struct QueueMessage {
    static constexpr uint32_t kNever = 0xFFFFFFFFu;

    static constexpr uint32_t kTypePackage = 3;
    static constexpr uint32_t kTypeCommand = 4;
    // Packages read together: data is a PacketRun, whose packets reach the node one by one.
    static constexpr uint32_t kTypeRun = 5;

    static constexpr uint32_t kCommandRegister = 0x70000001u;
    static constexpr uint32_t kCommandDeregister = 0x70000002u;
    static constexpr uint32_t kCommandWakeUp = 0x70000004u;
    static constexpr uint32_t kCommandFlush = 0x70000005u;
    // Runs the next task handed to NetworkQueue::Post.
    static constexpr uint32_t kCommandRun = 0x70000006u;

    QueueMessage() = default;
    // created 0 stands for "now"; a timeout of kNever gives a message that never expires.
    QueueMessage(uint32_t createdTick, uint32_t timeout, uint32_t messageType, uint32_t messageId,
                 TopStreamPtr messageData, NetworkQueuePtr messageSource)
        : created(createdTick != 0 ? createdTick : platform::tickCount()),
          expires(ExpiryOf(created, timeout)),
          type(messageType),
          id(messageId),
          data(std::move(messageData)),
          source(std::move(messageSource)) {}

    // Expiry is compared modulo 2^32 (see IsExpired), which only works for time-outs below
    // 2^31 ms; longer ones (24 days and more) are taken as "never". An expiry that lands
    // exactly on kNever is pulled one millisecond earlier instead of turning into "never".
    static uint32_t ExpiryOf(uint32_t createdTick, uint32_t timeout) {
        if (timeout >= 0x80000000u) return kNever;
        const uint32_t expiry = createdTick + timeout;
        return expiry == kNever ? kNever - 1 : expiry;
    }

    // What the message takes of a FIFO's capacity: a run counts each of its packets, so
    // that the FIFO's marks still count packages waiting.
    size_t Weight() const {
        if (type != kTypeRun || !data) return 1;
        const uint32_t count = static_cast<const PacketRun&>(*data).Count();
        return count != 0 ? count : 1;
    }

    // Tick comparisons are modulo 2^32 so that the wrap after 49.7 days changes nothing.
    bool IsExpired(uint32_t now) const { return expires != kNever && static_cast<int32_t>(now - expires) >= 0; }

    uint32_t created = 0;
    uint32_t expires = kNever;
    uint32_t type = 0;
    uint32_t id = 0;
    TopStreamPtr data;
    NetworkQueuePtr source;
};

}  // namespace OrvStack
