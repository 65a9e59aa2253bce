/*
 * Turns the packets handed to the raw callbacks into pcapng blocks and appends them to one open
 * file. CaptureCommand opens the file, then installs the two callbacks; these call the shared
 * g_capture, which wraps the packet in a made-up IPv4/UDP datagram, puts that into an enhanced
 * packet block and flushes it. A mutex in CaptureFile guards the file, port and count, so packets
 * and commands may overlap. The section and interface blocks must come first in the file, which is
 * why Open writes them before it returns.
 */
#include "Capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "orvclient/orvclient.h"

namespace orvctl {
namespace {

constexpr uint16_t kDefaultInstrumentPort = 6555;
constexpr uint16_t kHostPort = 50000;
constexpr uint8_t kHostAddress[4] = {127, 0, 0, 1};
constexpr uint8_t kInstrumentAddress[4] = {127, 0, 0, 2};
constexpr uint16_t kLinkTypeRawIpv4 = 101;
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 1;
constexpr uint32_t kBlockEnhancedPacket = 6;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kOptionEpbFlags = 2;  // bits 0-1: 1 inbound, 2 outbound
constexpr uint16_t kOptionIfName = 2;
constexpr uint16_t kOptionShbUserAppl = 4;
constexpr size_t kIpUdpHeaders = 28;

// pcapng blocks in the writer's byte order (little-endian, stated by the section header).
class Block {
public:
    explicit Block(uint32_t type) {
        U32(type);
        // Finish finds this field again at bytes 4 to 7, so nothing may be put into the block
        // ahead of it.
        U32(0);  // total length, set by Finish
    }
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void Bytes(const uint8_t* data, size_t length) {
        // Padding goes by the size of the whole block, so it aligns this field just when the
        // fields before it end on a multiple of 4.
        m_bytes.insert(m_bytes.end(), data, data + length);
        Pad();
    }
    void Option(uint16_t code, const void* value, uint16_t length) {
        U16(code);
        // The length is stored without the padding, so that a reader knows where the value ends.
        // The 23 characters of "orvclient raw callbacks" give length 23 and take 24 bytes.
        U16(length);
        Bytes(static_cast<const uint8_t*>(value), length);
    }
    void Option(uint16_t code, const std::string& text) {
        Option(code, text.data(), static_cast<uint16_t>(text.size()));
    }
    void EndOptions() {
        U16(kOptionEnd);
        U16(0);
    }
    const std::vector<uint8_t>& Finish() {
        // The total counts both length fields; the 4 is for the trailing copy. The interface block
        // has 8 + 8 bytes, 28 of name option and 4 of end marker, so 48 + 4 = 52. Call this once
        // per block, since a second call would append another length. The reference lives as long
        // as the block.
        const uint32_t total = static_cast<uint32_t>(m_bytes.size() + 4);
        U32(total);
        for (int i = 0; i < 4; ++i) m_bytes[4 + i] = static_cast<uint8_t>(total >> (8 * i));
        return m_bytes;
    }

private:
    void Pad() {
        while (m_bytes.size() % 4 != 0) m_bytes.push_back(0);
    }
    std::vector<uint8_t> m_bytes;
};

uint16_t IpChecksum(const uint8_t* header, size_t length) {
    uint32_t sum = 0;
    // Ones' complement sum of big-endian 16-bit words, with carries folded back in below. For a
    // 4-byte packet from the host the words add up to 0x1C334, which folds to 0xC335, and its
    // complement 0x3CCA is stored.
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

// One ORV packet as an IPv4/UDP datagram in the given direction.
std::vector<uint8_t> Datagram(const uint8_t* packet, uint32_t length, bool fromHost, uint16_t instrumentPort) {
    // The vector starts zeroed. Fields not set below stay 0, among them the UDP checksum, where 0
    // means "not computed" in IPv4.
    std::vector<uint8_t> d(kIpUdpHeaders + length);
    uint8_t* ip = d.data();
    const size_t total = d.size();
    // Version 4 and a header of 5 words, that is 20 bytes without options.
    ip[0] = 0x45;
    // A packet too large for IPv4's length field says 0 there, which Wireshark reads as
    // "the captured length" (as for segmentation offload).
    Put16(ip + 2, total <= 0xFFFF ? static_cast<uint16_t>(total) : 0);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 17;  // UDP
    std::memcpy(ip + 12, fromHost ? kHostAddress : kInstrumentAddress, 4);
    std::memcpy(ip + 16, fromHost ? kInstrumentAddress : kHostAddress, 4);
    // This has to follow the other header fields, while the checksum's own two bytes are still 0.
    Put16(ip + 10, IpChecksum(ip, 20));
    uint8_t* udp = ip + 20;
    Put16(udp, fromHost ? kHostPort : instrumentPort);
    Put16(udp + 2, fromHost ? instrumentPort : kHostPort);
    // The UDP length passes its limit later than the IP length: a packet of 65508 bytes makes
    // 65536 in all, so the IP field is 0 while this one still holds 65516.
    Put16(udp + 4, total - 20 <= 0xFFFF ? static_cast<uint16_t>(total - 20) : 0);
    // An empty packet may come with a null pointer, which memcpy does not accept even for 0 bytes.
    if (length > 0) std::memcpy(udp + 8, packet, length);
    return d;
}

class CaptureFile {
public:
    ~CaptureFile() { Close(); }

    bool Open(const std::string& path, uint16_t instrumentPort) {
        std::lock_guard<std::mutex> g(m_lock);
        // A second "capture FILE" ends the first one here. Close would lock m_lock again, and a
        // std::mutex must not be locked twice by one thread.
        CloseLocked();
        m_file = std::fopen(path.c_str(), "wb");
        if (!m_file) return false;
        m_port = instrumentPort;
        Block section(kBlockSectionHeader);
        // The byte-order mark. Block writes it as 4D 3C 2B 1A, from which a reader learns that the
        // section is little-endian.
        section.U32(0x1A2B3C4D);
        section.U16(1);
        section.U16(0);
        section.U32(0xFFFFFFFF);  // section length unknown (-1 as 64 bits)
        section.U32(0xFFFFFFFF);
        section.Option(kOptionComment, std::string("orvctl capture: the ORV packets that the host's raw callbacks saw, "
                                                   "each in a made-up UDP datagram (127.0.0.1 = this host, 127.0.0.2 "
                                                   "= the instrument); no link framing or control messages"));
        section.Option(kOptionShbUserAppl, std::string("orvctl ") + ORVCTL_VERSION + " (orvclient " +
                                               ORVCLIENT_VERSION_STRING + ")");
        section.EndOptions();
        Block interface(kBlockInterface);
        interface.U16(kLinkTypeRawIpv4);
        interface.U16(0);
        interface.U32(0);  // no snapshot limit
        interface.Option(kOptionIfName, std::string("orvclient raw callbacks"));
        interface.EndOptions();
        return WriteLocked(section.Finish()) && WriteLocked(interface.Finish());
    }

    void Packet(const uint8_t* packet, uint32_t length, bool fromHost) {
        // Microseconds are the pcapng default when the interface block names no other resolution.
        // The time is taken before the lock, so that waiting for another write does not shift it.
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::lock_guard<std::mutex> g(m_lock);
        // A packet that arrives after Close is dropped here.
        if (!m_file) return;
        const std::vector<uint8_t> data = Datagram(packet, length, fromHost, m_port);
        Block block(kBlockEnhancedPacket);
        // Interface 0 is the single interface block that Open wrote.
        block.U32(0);
        block.U32(static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
        block.U32(static_cast<uint32_t>(now));
        // Captured and original length are equal because nothing is cut off.
        block.U32(static_cast<uint32_t>(data.size()));
        block.U32(static_cast<uint32_t>(data.size()));
        block.Bytes(data.data(), data.size());
        const uint32_t flags = fromHost ? 2 : 1;
        block.Option(kOptionEpbFlags, &flags, 4);
        block.EndOptions();
        WriteLocked(block.Finish());
        ++m_packets;
    }

    // The number of packets written.
    uint64_t Close() {
        std::lock_guard<std::mutex> g(m_lock);
        return CloseLocked();
    }

private:
    // The caller holds m_lock and has checked that m_file is open.
    bool WriteLocked(const std::vector<uint8_t>& bytes) {
        // Flushed at once: a capture stays readable when orvctl is stopped by a signal.
        return std::fwrite(bytes.data(), 1, bytes.size(), m_file) == bytes.size() && std::fflush(m_file) == 0;
    }
    uint64_t CloseLocked() {
        // The count is read before it is reset, so a second Close in a row returns 0.
        const uint64_t written = m_packets;
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
        m_packets = 0;
        return written;
    }

    std::mutex m_lock;
    std::FILE* m_file = nullptr;
    uint16_t m_port = kDefaultInstrumentPort;
    uint64_t m_packets = 0;
};

// The callbacks get no context pointer, so the capture has to be reachable from file scope. There
// is one capture for the whole process.
CaptureFile g_capture;

extern "C" void ORV_CALL OnCaptureIn(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    g_capture.Packet(packet, length, false);
}
extern "C" void ORV_CALL OnCaptureOut(uint32_t length, const uint8_t* packet, uint32_t*, const uint8_t**) {
    g_capture.Packet(packet, length, true);
}

int Usage() {
    std::fputs("usage: capture FILE.pcapng [PORT] | capture off\n", stderr);
    return 2;
}

}  // namespace

int CaptureCommand(const std::vector<std::string>& words, uint32_t handle) {
    if (words.size() < 2 || words.size() > 3) return Usage();
    if (handle == 0) {
        std::fputs("orvctl: capture needs a connection (connect first)\n", stderr);
        return 1;
    }
    if (words[1] == "off") {
        if (words.size() != 2) return Usage();
        // The callbacks go first and the file after them; Close then returns the count to print.
        SetRawCallbacks(handle, nullptr, nullptr);
        std::printf("capture: %llu packets written\n", static_cast<unsigned long long>(g_capture.Close()));
        std::fflush(stdout);
        return 0;
    }
    uint16_t port = kDefaultInstrumentPort;
    if (words.size() == 3) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(words[2].c_str(), &end, 10);
        // The end pointer catches trailing text such as "6555x", and 0 is refused along with
        // values above 16 bits.
        if (words[2].empty() || *end != '\0' || value == 0 || value > 65535) return Usage();
        port = static_cast<uint16_t>(value);
    }
    // The file is open before the callbacks are set, so the first packet already finds it. If
    // setting them fails, the file is closed again.
    if (!g_capture.Open(words[1], port)) {
        std::fprintf(stderr, "orvctl: capture: cannot write %s\n", words[1].c_str());
        return 1;
    }
    const int32_t r = SetRawCallbacks(handle, OnCaptureIn, OnCaptureOut);
    if (r != ORV_RESULT_OK) {
        g_capture.Close();
        std::fprintf(stderr, "orvctl: capture failed: %d (%s)\n", r, OrvResultName(r));
        return 1;
    }
    std::printf("capture: writing %s (ORV packets as UDP to 127.0.0.2:%u)\n", words[1].c_str(), port);
    std::fflush(stdout);
    return 0;
}

}  // namespace orvctl
