// A window on bytes that belong to someone else (a packet inside a run of several): it
// reads and writes only that packet, and a copy of it owns its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serialization/TopStream.h"

TEST(TopStreamWindow, StaysWithinThePacketShownAndCopiesOwnTheirBytes) {
    std::vector<uint8_t> run = {1, 2, 3, 4, 5, 6, 7, 8};
    TopStreamWindow window;
    window.Show(run.data() + 2, 3);  // the packet 3, 4, 5
    EXPECT_EQ(window.GetBuffer(), run.data() + 2);
    EXPECT_EQ(window.GetUsedSize(), 3u);
    EXPECT_EQ(window.GetPos(), 0u);
    EXPECT_EQ(window.ReadUInt16(), 0x0403);
    EXPECT_THROW(window.ReadUInt16(), TopStreamException);  // the next packet is not its
    window.SetPos(2);
    EXPECT_THROW(window.WriteUInt16(0xFFFF), TopStreamException);
    EXPECT_EQ(run[5], 6);

    TopStream copy(window);
    run[2] = 99;  // the run is filled again
    EXPECT_EQ(copy.GetBuffer()[0], 3);
    EXPECT_EQ(copy.GetUsedSize(), 3u);

    // Moved to the next packet, and emptied; the run's bytes are never freed by it.
    window.Show(run.data() + 5, 3);
    EXPECT_EQ(window.ReadUInt8(), 6);
    window.Show(nullptr, 0);
    EXPECT_EQ(window.GetCapacity(), 0u);
}
