// Recursive critical section: the owner re-enters, others are kept out until the last leave.
#include <gtest/gtest.h>

#include <thread>

#include "platform/CriticalSection.h"

using platform::CriticalSection;

namespace {

// Probes from a second thread because the section is recursive: the owner's own tryEnter would
// succeed and show nothing about exclusion.
bool tryFromAnotherThread(CriticalSection& section) {
    bool entered = false;
    std::thread other([&] {
        entered = section.tryEnter();
        // The thread that entered must also leave, or the probe itself would keep the section
        // held.
        if (entered) section.leave();
    });
    // Joining before the read lets entered be a plain bool.
    other.join();
    return entered;
}

}  // namespace

TEST(CriticalSection, OwnerReentersAndOthersWaitForTheLastLeave) {
    CriticalSection section;
    section.enter();
    section.enter();
    EXPECT_TRUE(section.tryEnter()) << "the owner may always enter again";
    EXPECT_FALSE(tryFromAnotherThread(section));
    // A successful tryEnter counts as an entry, so three leaves are due: depth 3, 2, 1, then free.
    section.leave();
    section.leave();
    EXPECT_FALSE(tryFromAnotherThread(section)) << "still held once";
    section.leave();
    EXPECT_TRUE(tryFromAnotherThread(section));
}

TEST(CriticalSection, ExcludesConcurrentWriters) {
    CriticalSection section;
    // Deliberately not atomic: only the section keeps the two threads' increments from being lost,
    // so 2 x 20000 must give exactly 40000.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            section.enter();
            section.enter();
            ++counter;
            section.leave();
            section.leave();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}
