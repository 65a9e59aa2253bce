// The TCP link's frame reader on a scripted byte stream: every frame gets a stream of its
// own size, read whole whatever pieces the socket delivers it in, and a stream handed up
// is never refilled while its holder still has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "support/LinkTestSupport.h"
#include "wire/MonitoringMessages.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"

using namespace OrvStack;

namespace {

// A frame of version 0 and kind 4 whose size field says size; the payload bytes after
// the 14-byte header count up from seed. A size below 14 still carries the header.
std::vector<uint8_t> OrvFrame(uint16_t size, uint8_t seed) {
    const uint32_t payload = std::max<uint32_t>(size, 14);
    std::vector<uint8_t> frame(4 + payload);
    frame[0] = 0x4D;
    frame[1] = 0x53;
    frame[2] = 0x04;
    for (uint32_t i = 0; i < payload; ++i) frame[4 + i] = static_cast<uint8_t>(seed + i);
    frame[4 + 6] = static_cast<uint8_t>(size);
    frame[4 + 7] = static_cast<uint8_t>(size >> 8);
    return frame;
}

std::vector<uint8_t> AgreeFrame() {
    TopStream s(256);
    OrvProtocol::MonitoredAgree agree;
    agree.token = 0x5A5A;
    OrvProtocol::BuildControlMessage(s, OrvProtocol::MonitorCode::Agree, &agree);
    std::vector<uint8_t> frame(4 + s.GetUsedSize());
    const uint8_t lead[4] = {0x4D, 0x53, 0x01, 0x00};
    std::memcpy(frame.data(), lead, 4);
    std::memcpy(frame.data() + 4, s.GetBuffer(), s.GetUsedSize());
    return frame;
}

// A socket the link may own and shut down; it carries nothing.
platform::SocketHandle IdleSocket() {
    platform::socketStartup();
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    platform::listenSocket(s, 1);
    return s;
}

// Reads from a prepared byte stream in pieces of at most piece bytes; its end is a reset.
class ScriptedTcpLink : public TcpIpLink {
public:
    ScriptedTcpLink(NetworkQueuePtr network, std::vector<uint8_t> bytes, size_t piece)
        : TcpIpLink(nullptr, IdleSocket(), std::move(network), nullptr, kCallingSide),
          m_bytes(std::move(bytes)),
          m_piece(piece) {}
    ~ScriptedTcpLink() override { Stop(); }

    // The receive thread's work on this thread, until the bytes run out.
    void Run() {
        SetRunning(1);
        ReceiveThreadBody();
    }
    bool SendFrame(const uint8_t*, const uint8_t*, uint32_t) override { return true; }
    int reads = 0;

protected:
    int ReadSome(platform::SocketHandle, uint8_t* buffer, uint32_t capacity) override {
        if (m_pos >= m_bytes.size()) {
            platform::setLastSocketError(platform::kWsaEConnReset);
            return -1;
        }
        const size_t n = std::min({m_piece, static_cast<size_t>(capacity), m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        ++reads;
        return static_cast<int>(n);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_piece;
    size_t m_pos = 0;
};

// Sizes around the pool's capacities, the largest frame, and frames without a payload.
const std::vector<uint16_t> kSizes = {14, 0, 60, 256, 257, 4096, 4097, 65535, 15, 1, 65535, 30};

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void ExpectFrame(const TopStreamPtr& data, uint16_t size, uint8_t seed) {
    const std::vector<uint8_t> frame = OrvFrame(size, seed);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->GetUsedSize(), frame.size() - 4);
    EXPECT_TRUE(std::equal(frame.begin() + 4, frame.end(), data->GetBuffer()));
}

}  // namespace

TEST(TcpFrameReader, MixedSizesBackToBackInAnyPiecesEachGetAStreamOfTheirSize) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
        SCOPED_TRACE(piece);
        std::vector<std::vector<uint8_t>> frames;
        for (size_t i = 0; i < kSizes.size(); ++i) frames.push_back(OrvFrame(kSizes[i], static_cast<uint8_t>(i)));
        linktest::UpperNode upper;
        ScriptedTcpLink link(upper.GetNetwork(), Concat(frames), piece);
        TopStream header(18);
        std::vector<TopStreamPtr> held;
        for (size_t i = 0; i < kSizes.size(); ++i) {
            SCOPED_TRACE(kSizes[i]);
            TopStreamPtr data;
            ASSERT_TRUE(link.GetNextMessageFrame(header, data));
            ExpectFrame(data, kSizes[i], static_cast<uint8_t>(i));
            EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].begin() + 18, header.GetBuffer()));
            // A small frame does not take a buffer of the largest size.
            if (kSizes[i] <= 256) {
                EXPECT_LE(data->GetCapacity(), 256u);
            }
            held.push_back(data);
        }
        // Still held, so none was handed out twice and none was overwritten.
        for (size_t i = 0; i < held.size(); ++i) {
            SCOPED_TRACE(i);
            ExpectFrame(held[i], kSizes[i], static_cast<uint8_t>(i));
            for (size_t j = 0; j < i; ++j) EXPECT_NE(held[i].get(), held[j].get());
        }
        TopStreamPtr none;
        EXPECT_FALSE(link.GetNextMessageFrame(header, none));
        EXPECT_FALSE(none);
    }
}

TEST(TcpFrameReader, ReleasedStreamsAreReusedAndOneReadFeedsManyFrames) {
    linktest::UpperNode upper;
    ScriptedTcpLink link(upper.GetNetwork(), Concat({OrvFrame(40, 1), OrvFrame(40, 2), OrvFrame(40, 3)}), 100000);
    TopStream header(18);
    TopStreamPtr data;
    ASSERT_TRUE(link.GetNextMessageFrame(header, data));
    const TopStream* first = data.get();
    data.reset();
    ASSERT_TRUE(link.GetNextMessageFrame(header, data));
    EXPECT_EQ(data.get(), first);
    ExpectFrame(data, 40, 2);
    ASSERT_TRUE(link.GetNextMessageFrame(header, data));
    ExpectFrame(data, 40, 3);
    EXPECT_EQ(link.reads, 1);
}

TEST(TcpFrameReader, FramesHandedUpStayIntactWhileTheLinkReadsOn) {
    // More frames than the pool keeps of one size, all held above until the end.
    std::vector<std::vector<uint8_t>> parts = {AgreeFrame()};
    std::vector<uint16_t> sizes;
    for (int i = 0; i < 150; ++i) sizes.push_back(kSizes[static_cast<size_t>(i) % kSizes.size()]);
    for (size_t i = 0; i < sizes.size(); ++i) parts.push_back(OrvFrame(sizes[i], static_cast<uint8_t>(i)));
    linktest::UpperNode upper;
    ScriptedTcpLink link(upper.GetNetwork(), Concat(parts), 977);
    link.Run();
    ASSERT_TRUE(upper.WaitPackets(sizes.size(), 5000));
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        TopStreamPtr p = upper.Packet(i);
        ExpectFrame(p, sizes[i], static_cast<uint8_t>(i));
    }
}
