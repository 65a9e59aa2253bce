#pragma once
// The packets a link read together in one read, kept one behind the other in one buffer
// with their boundaries, so that a run of them crosses a queue as one item and the queue
// thread hands them to the node one at a time, in place (NetworkNode::ReceiveRunPacket).
//
// Threads: filled by one thread (the link's receive thread), then handed over whole
// through a queue; whoever holds it after that only reads it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "serialization/TopStream.h"

namespace OrvStack {

class PacketRun : public TopStream {
public:
    struct Packet {
        uint32_t offset;
        uint32_t size;
    };

    // Room for capacity bytes of packets; the boundaries' room is made here as well, so
    // that filling the run allocates nothing.
    explicit PacketRun(uint32_t capacity, uint32_t smallestPacket) : TopStream(capacity, TopStream::kNoFill) {
        m_packets.reserve(smallestPacket != 0 ? capacity / smallestPacket + 1 : 1);
    }

    uint32_t Count() const { return static_cast<uint32_t>(m_packets.size()); }
    bool Empty() const { return m_packets.empty(); }
    uint32_t Room() const { return GetCapacity() - GetUsedSize(); }
    const Packet& At(uint32_t index) const { return m_packets[index]; }
    uint8_t* Bytes(uint32_t index) { return GetBuffer() + m_packets[index].offset; }

    // Appends one packet's bytes behind the others; false, having added nothing, when
    // they do not fit.
    bool Append(const uint8_t* bytes, uint32_t size) {
        if (size > Room() || m_packets.size() == m_packets.capacity()) return false;
        const uint32_t offset = GetUsedSize();
        std::memcpy(GetBuffer() + offset, bytes, size);
        SetUsedSize(offset + size);
        m_packets.push_back(Packet{offset, size});
        return true;
    }

    // Empty again, keeping its room, for the next run.
    void Reset() {
        m_packets.clear();
        SetUsedSize(0);
        SetPos(0);
    }

private:
    std::vector<Packet> m_packets;
};

}  // namespace OrvStack
