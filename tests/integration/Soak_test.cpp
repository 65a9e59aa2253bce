// Many connections in turn leave nothing behind: threads, descriptors and memory come
// back to where they were.
#include <fstream>
#include <string>

#include "IntegrationSupport.h"
#include "support/ResourceCount.h"

using namespace itest;

namespace {

// AddressSanitizer keeps freed memory in quarantine, and ThreadSanitizer keeps the state of
// every thread that ever ran, so resident memory grows there by design (each connection
// starts threads); the normal build measures it, and ASan's leak check stands in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#else
constexpr bool kMeasureMemory = true;
#endif

// Resident memory in KiB, -1 where the system does not show it.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void Cycle(Sim& sim, int i) {
    const bool udp = i % 2 == 1;
    uint32_t h = 0;
    uint16_t a = 0;
    ASSERT_EQ(udp ? OrvCreateLinkUdp(sim.Host(), sim.UdpPort(), OnEvent, OnState, &h, 9000)
                  : OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OnEvent, OnState, &h, 9000),
              ORV_RESULT_OK);
    ASSERT_EQ(OrvActivateLink(h, 5000, &a), ORV_RESULT_OK) << i;
    ASSERT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_OK);
    ASSERT_EQ(Request(h, 5, FiMessage(7, 1, 2, 5, {1, 2, 3}), 1).code, ORV_RESULT_OK) << i;
    const std::vector<uint8_t> event = FiMessage(7, 3, 1, 0, {4});
    ASSERT_EQ(OrvSendEvent(h, 5, static_cast<uint32_t>(event.size()), event.data(), 0), ORV_RESULT_OK);
    ASSERT_EQ(OrvDisconnectLink(h), ORV_RESULT_OK);
}

}  // namespace

TEST(Soak, FiveHundredConnectionsInTurn) {
    Sim sim;
    REQUIRE_SIM(sim);
    Recorder::Get().Reset();
    // Warm up first: pools, the allocator and the simulator settle.
    for (int i = 0; i < 40; ++i) Cycle(sim, i);
    const int threads = testsupport::countThreads();
    const int descriptors = testsupport::countOpenDescriptors();
    const long rss = ResidentKiB();
    for (int i = 40; i < 500; ++i) {
        Cycle(sim, i);
        if (HasFatalFailure()) return;
    }
    if (threads >= 0) {
        EXPECT_EQ(testsupport::countThreads(), threads);
    }
    if (descriptors >= 0) {
        EXPECT_EQ(testsupport::countOpenDescriptors(), descriptors);
    }
    // A leak of even 16 KiB per connection would show as over 7 MiB here.
    if (rss >= 0 && kMeasureMemory) {
        EXPECT_LT(ResidentKiB() - rss, 4096) << "resident memory grew from " << rss << " KiB";
    }
}
