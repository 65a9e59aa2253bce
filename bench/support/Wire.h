#pragma once
// Frames and packets as the benchmarks' instrument and raw clients put them on the wire:
// a stream socket that reads through a large buffer, whole-frame writes, and the few
// packets they build by hand.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Socket.h"

namespace benchsupport {

constexpr uint32_t kFrameHeader = 4;
constexpr uint32_t kOrvHeader = 14;
constexpr uint32_t kFiHeader = 8;
constexpr uint8_t kKindControl = 1;
constexpr uint8_t kKindOrv = 4;
constexpr uint8_t kCountedVersion = 3;

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Method 1 of the ORV checksum (bytes 0..9 and 14..end), written into the packet.
void SealPacket(uint8_t* packet, uint32_t size);

// An ORV packet: header (version 1, checksum method 1) and payload.
std::vector<uint8_t> MakePacket(uint32_t type, uint16_t to, uint16_t from, const uint8_t* payload, uint32_t length);

// One end of a monitored stream connection without the library: frames in and out, the
// frame counter of the negotiated version, a lock so that two threads may write.
class FrameSocket {
public:
    // inSize: the read buffer (frames longer than it cannot be read).
    explicit FrameSocket(platform::SocketHandle s, uint32_t inSize = kDefaultInSize);
    static constexpr uint32_t kDefaultInSize = 1u << 17;
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    platform::SocketHandle Handle() const { return m_socket; }

    // The next frame: its 4-byte header and payload, valid until the next call. False at
    // the end of the connection. timedOut is set when a receive time-out cut the wait.
    bool Next(const uint8_t** header, const uint8_t** payload, uint32_t* size, bool* timedOut = nullptr);

    // Writes frames[0..count) of one payload each, all in one send, with consecutive
    // counters at the current version. Payload sizes come from their offset 6.
    bool Send(uint8_t kind, const uint8_t* payload);
    bool SendBatch(uint8_t kind, const uint8_t* payload, uint32_t count);
    // Whether a whole frame is read already, so that Next returns it without a receive.
    bool HasWholeFrame() const;
    // Adds a frame to what goes out with the next Flush (or the next Send), so that the
    // answers to frames read together go out in one send.
    void Hold(uint8_t kind, const uint8_t* payload);
    bool Flush();
    // Builds and sends a control message with the body (may be empty) at version.
    bool SendControl(uint8_t code, const std::vector<uint8_t>& body);

    void SetVersion(uint8_t version);
    uint8_t Version() const { return m_version; }
    uint32_t LastSendTick() const;
    void Shutdown();

private:
    bool Fill(uint32_t need, bool* timedOut);
    void AppendLocked(uint8_t kind, const uint8_t* payload, uint32_t count);
    bool WriteOutLocked();

    platform::SocketHandle m_socket;
    std::unique_ptr<uint8_t[]> m_in;
    uint32_t m_in_begin = 0, m_in_end = 0;
    const uint32_t m_in_size;

    mutable std::mutex m_send_lock;  // frame counter, version, out buffer, last send
    uint16_t m_counter = 0;
    uint8_t m_version = 0;
    uint32_t m_last_send = 0;
    std::vector<uint8_t> m_out;
};

// Bodies of the control messages the benchmarks exchange.
std::vector<uint8_t> WhoAreYouBody(uint32_t session, const std::string& name, const std::string& infoText,
                                   uint16_t infoValue, uint8_t version);
std::vector<uint8_t> TimeoutsBody(uint32_t local, uint32_t remote, uint32_t lost);

}  // namespace benchsupport
