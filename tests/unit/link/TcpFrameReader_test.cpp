// The TCP link's frame reader on a scripted byte stream: every frame gets a stream of its
// own size, read whole whatever pieces the socket delivers it in, and a stream handed up
// is never refilled while its holder still has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ScriptedTcpLink.h"
#include "support/LinkTestSupport.h"
#include "wire/MonitoringMessages.h"
#include "link/TcpIpLink.h"
#include "platform/Socket.h"

using namespace OrvStack;
using linktest::AgreeFrame;
using linktest::OrvFrame;
using linktest::ScriptedTcpLink;

namespace {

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
