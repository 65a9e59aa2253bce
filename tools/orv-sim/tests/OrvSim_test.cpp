// The simulator as the library's tests and users meet it: router, devices, faults and
// its own command line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/LinkTestSupport.h"
#include "wire/OrvHeader.h"

using namespace OrvStack;
using linktest::RegisteredClient;
using linktest::SimProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the low byte first: E8 03 gives 1000.
uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more
    // by 24 would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A request from the client at `from` to device 5: interface 3, message 9, handler 4.
TopStreamPtr Request(uint16_t from, const std::vector<uint8_t>& body) {
    // A 14-byte ORV header followed by an 8-byte FI header. Offset 2 holds the device, 4 the
    // sender, 6 the size, 8 the counter and 10 the checksum; the FI part starts with the 3 at
    // offset 14. The counter of 1 matters: a numbered request opens the logical connection.
    std::vector<uint8_t> b = {
        1, 0, 5, 0, static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8), 0, 0, 1, 0, 0, 0, 0, 0, 3, 1, 9, 5,
        0, 4, 0, 0};
    b.insert(b.end(), body.begin(), body.end());
    // Only the low size byte is filled in, so header and body together must stay within 255 bytes.
    // The 3-byte body used below makes 25.
    b[6] = static_cast<uint8_t>(b.size());
    auto p = std::make_shared<TopStream>(static_cast<uint32_t>(b.size()));
    p->Write(b.data(), static_cast<uint32_t>(b.size()));
    return p;
}

// Checks a packet's checksum by the method of its version byte.
void ExpectChecksumOfItsVersion(const TopStream& packet) {
    // The low four bits of the first byte choose the method and the stored checksum starts at
    // offset 10, so the same check serves each --orv-version.
    const uint8_t* p = packet.GetBuffer();
    EXPECT_EQ(U32(p + 10), OrvProtocol::ComputeChecksum(p[0] & 0x0F, packet));
}

}  // namespace

// Starts a fresh simulator for each set of options and checks the single response field by field.
// The expected values mirror what Request puts in.
TEST(OrvSim, RequestsAreAnsweredAsConfigured) {
    struct Case {
        std::vector<std::string> args;
        bool answered;
        uint8_t result;
        bool echo;
        // Kept at 280 for a delay of 300, so that coarse timers do not fail the test.
        long minimumMs;
    } cases[] = {
        {{}, true, 0, true, 0},
        {{"--result", "6", "--orv-version", "0"}, true, 6, true, 0},
        {{"--no-echo"}, true, 0, false, 0},
        {{"--delay", "300"}, true, 0, true, 280},
        {{"--no-answer"}, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("defaults") : c.args[0]);
        SimProcess sim(c.args);
        RegisteredClient client(sim);
        // Taken before the request is sent, so the measured time cannot come out shorter than the
        // real delay.
        const auto start = Clock::now();
        client.upper.SendDown(Request(client.address, {0xDE, 0xAD, 0xBE}));
        if (!c.answered) {
            // Packet 0 is the registration ack, so a response would be the second packet. Proving
            // its absence costs the full 400 ms.
            EXPECT_FALSE(client.upper.WaitPackets(2, 400));
            continue;
        }
        ASSERT_TRUE(client.upper.WaitPackets(2, 3000));
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), c.minimumMs);
        TopStreamPtr r = client.upper.Packet(1);
        const uint8_t* p = r->GetBuffer();
        ASSERT_GE(r->GetUsedSize(), 22u);
        EXPECT_EQ(U16(p + 2), client.address);  // to and from swapped
        EXPECT_EQ(U16(p + 4), 5);
        EXPECT_EQ(U16(p + 8), 1);  // the first numbered packet from device 5
        ExpectChecksumOfItsVersion(*r);
        EXPECT_EQ(p[14], 3);  // interfaceId
        EXPECT_EQ(p[15], 2);  // Response
        EXPECT_EQ(p[16], 9);  // messageId
        EXPECT_EQ(p[19], 4);  // handler
        EXPECT_EQ(p[20], c.result);
        // 14 + 8 = 22 bytes of headers, plus the 3 echoed body bytes when echo is on.
        EXPECT_EQ(r->GetUsedSize(), c.echo ? 25u : 22u);
        if (c.echo) {
            EXPECT_EQ(p[22], 0xDE);
        }
    }
}

// Follows one client through both states: an event before it has numbered anything, then a
// response and periodic events after it has. The event source is device 5, the one Request
// addresses, because numbering is kept per device.
TEST(OrvSim, EventsAreNumberedOnlyOverALogicalConnection) {
    SimProcess sim({"--event-from", "5"});
    RegisteredClient client(sim);
    // Before the client has numbered anything to device 5, its events come unnumbered.
    ASSERT_EQ(sim.Command("event 2 11 AABB"), "ok");
    ASSERT_TRUE(client.upper.WaitPackets(2, 3000));
    TopStreamPtr e = client.upper.Packet(1);
    const uint8_t* p = e->GetBuffer();
    // 22 bytes of headers plus the two payload bytes AA BB.
    ASSERT_EQ(e->GetUsedSize(), 24u);
    EXPECT_EQ(U16(p + 2), client.address);
    EXPECT_EQ(U16(p + 4), 5);
    EXPECT_EQ(U16(p + 8), 0);
    EXPECT_NE(U32(p + 10), 0u);
    ExpectChecksumOfItsVersion(*e);
    EXPECT_EQ(p[14], 2);
    EXPECT_EQ(p[15], 3);  // D-Event
    EXPECT_EQ(p[16], 11);
    EXPECT_EQ(p[22], 0xAA);

    // A numbered request opens the connection: its response and the events after it count on.
    client.upper.SendDown(Request(client.address, {}));
    ASSERT_TRUE(client.upper.WaitPackets(3, 3000));
    EXPECT_EQ(U16(client.upper.Packet(2)->GetBuffer() + 8), 1);
    // 50 per second is one event each 20 ms, so three of them arrive well within the wait below.
    ASSERT_EQ(sim.Command("rate 50"), "ok");
    // Six packets in all: the ack, the unnumbered event, the response and three periodic events.
    ASSERT_TRUE(client.upper.WaitPackets(6, 3000));
    ASSERT_EQ(sim.Command("rate 0"), "ok");
    // The response, packet 2, had number 1, so packets 3, 4 and 5 must carry 2, 3 and 4. A
    // separate sequence for events would start again at 1.
    for (uint16_t i = 3; i <= 5; ++i) EXPECT_EQ(U16(client.upper.Packet(i)->GetBuffer() + 8), i - 1);
    // Three hex digits do not make whole bytes, so the command must be refused.
    EXPECT_EQ(sim.Command("event 2 11 ABC").rfind("error", 0), 0u);
}

TEST(OrvSim, RegistrationCanGoUnanswered) {
    SimProcess sim({"--no-ack"});
    RegisteredClient client(sim, false);
    client.upper.SendAddToRouterTable();
    // Nothing has been received yet, not even an ack, so one packet of any kind would fail this.
    EXPECT_FALSE(client.upper.WaitPackets(1, 300));
    ASSERT_EQ(sim.Command("ack on"), "ok");
    client.upper.SendAddToRouterTable();
    // The unanswered attempt must not have used up an address: the first one is still handed out,
    // and the status below counts one registration, not two.
    EXPECT_EQ(client.upper.AckAddress(3000), 16);  // the default base
    EXPECT_EQ(sim.Status("registered"), 1);
}

TEST(OrvSim, SigtermStopsCleanlyWithGoodbye) {
    SimProcess sim;
    RegisteredClient client(sim);
    ASSERT_NE(sim.Child(), nullptr);
    // An exit code of 0 shows that the handler let main leave its loop and return; a process
    // killed by the signal would not report that.
    sim.Child()->requestStop();
    int code = -1;
    EXPECT_TRUE(sim.Child()->waitExit(5000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(client.callback.WaitFailed(1, 2000));
}

// Reads the usage text from a real child process, line by line until no more comes, then looks for
// each name as a substring. An option added to the list here must also appear in kHelp.
TEST(OrvSim, HelpNamesEveryOption) {
    std::string error;
    auto child = process::ChildProcess::start(SimProcess::Path(), {"--help"}, &error);
    ASSERT_TRUE(child) << error;
    std::string help, line;
    while (child->readLine(&line, 3000)) help += line + "\n";
    for (const char* option : {"--host",
                               "--port",
                               "--name",
                               "--session",
                               "--info-text",
                               "--info-value",
                               "--max-version",
                               "--timeouts",
                               "--address-base",
                               "--orv-version",
                               "--no-ack",
                               "--result",
                               "--delay",
                               "--no-answer",
                               "--no-echo",
                               "--event-rate",
                               "--event-interface",
                               "--event-message",
                               "--event-from",
                               "--no-handshake",
                               "--no-pings",
                               "--verbose",
                               "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Starts at -1 so that the 0 expected below can only come from the child's exit.
    int code = -1;
    EXPECT_TRUE(child->waitExit(3000, &code));
    EXPECT_EQ(code, 0);
}
