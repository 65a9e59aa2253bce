#pragma once
// The host's side of the exchanges without the library: a TCP client that greets the
// instrument, registers and then sends and reads frames itself, and a UDP socket that
// sends packets to it. The benchmarks' baseline.
#include <cstdint>
#include <memory>
#include <vector>

#include "Wire.h"

namespace benchsupport {

class RawTcpClient {
public:
    // Connects to 127.0.0.1:port, runs the greeting (WhoAreYou, Negotiate, Agree) and
    // registers. False on any failure.
    bool Connect(uint16_t port);
    uint16_t Address() const { return m_address; }
    // One packet out, the next ORV packet back (its size, or 0 on failure).
    uint32_t RoundTrip(const std::vector<uint8_t>& packet);
    // total requests with depth of them outstanding at a time, answers read as they come
    // (the instrument's ceiling on one connection); the number answered.
    uint64_t Pipelined(const std::vector<uint8_t>& packet, uint32_t depth, uint64_t total);
    // Reads until count D-Events have arrived; the number read.
    uint64_t ReadEvents(uint64_t count);
    void Close();

private:
    bool NextOrv(const uint8_t** payload, uint32_t* size);
    std::unique_ptr<FrameSocket> m_link;
    uint16_t m_address = 0;
};

class RawUdpClient {
public:
    bool Open(uint16_t port);
    uint32_t RoundTrip(const std::vector<uint8_t>& packet);
    ~RawUdpClient();

private:
    platform::SocketHandle m_socket = platform::kInvalidSocket;
    platform::SocketAddress m_to;
    std::vector<uint8_t> m_in = std::vector<uint8_t>(65536);
};

// The request the benchmarks send: FI header (interface 7, Request, message 3, 5 s,
// handler) and payloadBytes of 0x5A.
std::vector<uint8_t> FiRequest(uint8_t handler, uint32_t payloadBytes);

}  // namespace benchsupport
