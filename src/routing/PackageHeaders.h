#pragma once
// The few header fields the queue reads from a package: for priority routing and for
// reporting a package it had to drop. The routing core sits below the layers that own
// these headers, so it reads the wire fields itself.
#include <cstdint>

#include "serialization/TopStream.h"

namespace OrvStack {

// The 14-byte header at the start of every package.
struct PackageOrvHeader {
    uint8_t version = 0;
    uint32_t type = 0;  // 0: FI message follows; bit 0: router message follows
    uint16_t to = 0;
    uint16_t from = 0;
    uint16_t size = 0;
    uint16_t counter = 0;
    uint32_t checksum = 0;

    void Parse(TopStream& s) {
        version = s.ReadUInt8();
        type = s.ReadUInt8();
        to = s.ReadUInt16();
        from = s.ReadUInt16();
        size = s.ReadUInt16();
        counter = s.ReadUInt16();
        checksum = s.ReadUInt32();
    }
};

// The 8-byte FI header that follows an ORV header of type 0.
struct PackageFiHeader {
    uint8_t interfaceId = 0;
    uint32_t messageType = 0;
    uint8_t messageId = 0;
    uint16_t timeout = 0;
    uint8_t handler = 0;
    uint32_t result = 0;
    uint8_t offset = 0;

    void Parse(TopStream& s) {
        interfaceId = s.ReadUInt8();
        messageType = s.ReadUInt8();
        messageId = s.ReadUInt8();
        timeout = s.ReadUInt16();
        handler = s.ReadUInt8();
        result = s.ReadUInt8();
        offset = s.ReadUInt8();
    }
};

// The 4-byte router message that follows an ORV header with bit 0 of its type set.
struct PackageRouterMessage {
    uint32_t routeId = 0;
    uint16_t address = 0;
    uint8_t subAddress = 0;

    void Parse(TopStream& s) {
        routeId = s.ReadUInt8();
        address = s.ReadUInt16();
        subAddress = s.ReadUInt8();
    }
};

// Puts the stream's position back when a look at its headers is done (or failed).
class StreamPositionKeeper {
public:
    explicit StreamPositionKeeper(TopStream& stream) : m_stream(stream), m_position(stream.GetPos()) {}
    ~StreamPositionKeeper() { m_stream.SetPos(m_position); }
    StreamPositionKeeper(const StreamPositionKeeper&) = delete;
    StreamPositionKeeper& operator=(const StreamPositionKeeper&) = delete;

private:
    TopStream& m_stream;
    uint32_t m_position;
};

}  // namespace OrvStack
