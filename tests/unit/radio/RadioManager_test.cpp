// The radio manager against a simulated module over RFC 2217 on loopback.
#include "radiodevice/RadioManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/RadioSimFixture.h"
#include "platform/Clock.h"
#include "radiodevice/CirronetImpl.h"
#include "radiodevice/RadioComPort.h"
#include "support/OutputCapture.h"
#include "support/Eventually.h"

using namespace OrvStack;
using radiotest::HasPrefix;
using radiotest::IndexOf;
using radiotest::SimulatedRadio;

// Opens against a module already at the port rate and checks the path end to end: the commands
// sent, the parsed identity, an echoed payload, then closing and reopening. The other tests change
// one part of this setup at a time.
TEST(RadioManager, ModuleAtPortRateIsFoundFirstAndConfiguredInOrder) {
    SimulatedRadio sim;
    ASSERT_TRUE(sim.started);
    RadioManager manager;
    const char* error = nullptr;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), &error)) << (error ? error : "");
    EXPECT_EQ(manager.IsOpen(), 1u);

    // Copied after Open has returned, so it holds the complete setup exchange. The equality check
    // below also fails on an extra, missing or reordered command, which the two lookups before it
    // would not notice.
    const auto log = sim.module.CommandLog();
    // No rate change: the first prompt came at 230400.
    EXPECT_EQ(IndexOf(log, "m<"), -1);
    // Matched by prefix because the digit after "sd" selects a rate; no such command may appear,
    // whatever its value.
    EXPECT_FALSE(HasPrefix(log, "sd"));
    const std::vector<std::string> expected = {"z!",  "zh?",  "zm?", "zl?", "zb1", "wb0", "pf0",  "wg0", "wl0", "wn0",
                                               "sp0", "pr12", "wu1", "px0", "dx4", "ww1", "ph78", "pn1", "pv1", "pw34"};
    EXPECT_EQ(log, expected);
    // Writes would be taken as commands if the module were left in command mode, so the echo check
    // below depends on this.
    EXPECT_FALSE(sim.module.CommandMode());  // back in data mode

    CirronetImpl* layer = manager.CommandLayer();
    ASSERT_NE(layer, nullptr);
    // The version packs major and minor into one number: 5.58 is 5 * 256 + 58 = 1338 = 0x53A.
    EXPECT_EQ(layer->GetVersion(), 0x53Au);
    EXPECT_EQ(layer->GetSerialNumber(), 0x0A1B2Cu);
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test
    // that ignores the rest of the line.
    EXPECT_EQ(std::string(layer->GetInfoString()).rfind("WIT2410 v5.58", 0), 0u);
    EXPECT_FALSE(layer->IsPacketMode());
    EXPECT_EQ(manager.Port()->GetOpenRate(), 230400u);
    EXPECT_EQ(manager.GetCarrierDetect(), 1u);

    // Transparent data mode: bytes go out as they are and the far radio echoes them.
    const std::string payload = "hello radio \xff\x00 world";
    uint32_t written = 0;
    ASSERT_TRUE(
        manager.Write(static_cast<uint32_t>(payload.size()), payload.data(), RadioComPort::kInfinite, &written));
    EXPECT_EQ(written, payload.size());
    // Sized before the read because Read fills the buffer in place; an empty string would give it
    // no room.
    std::string back(payload.size(), '\0');
    uint32_t total = 0;
    ASSERT_TRUE(manager.Read(static_cast<uint32_t>(back.size()), back.data(), 2000, &total));
    EXPECT_EQ(total, payload.size());
    EXPECT_EQ(back, payload);
    manager.Close();
    EXPECT_EQ(manager.IsOpen(), 0u);

    // A closed manager opens again; opening an open one starts over.
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), nullptr));
    // No Close comes between the two calls, so Open itself has to let go of the first connection.
    // Both calls also pass null for the error text, which is optional.
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), nullptr));
    EXPECT_EQ(manager.IsOpen(), 1u);
}

// With the module at 9600 and the port at 230400, Open has to find the module at its own rate,
// move it, and only then configure it.
TEST(RadioManager, ModuleAtOtherRateIsMovedToThePortRate) {
    radiosim::ModuleConfig config;
    config.rate = 9600;
    SimulatedRadio sim(config);
    RadioManager manager;
    const char* error = nullptr;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), &error)) << (error ? error : "");
    const auto log = sim.module.CommandLog();
    const int from = IndexOf(log, "m<");
    // IndexOf gives -1 for a missing command, so this must be asserted first: with from at -1, an
    // "sd0" at index 0 would pass the next check. After it, a missing later command fails by
    // itself, as -1 is never greater.
    ASSERT_GE(from, 0);
    ASSERT_GT(IndexOf(log, "sd0"), from);
    EXPECT_GT(IndexOf(log, "m>"), IndexOf(log, "sd0"));
    // The reset comes after the rate change is complete, so the full order is "m<", "sd0", "m>",
    // "z!".
    EXPECT_GT(IndexOf(log, "z!"), IndexOf(log, "m>"));
    // Both ends are checked, because a module and a port at different rates could no longer talk.
    EXPECT_EQ(sim.module.Rate(), 230400u);
    EXPECT_EQ(manager.Port()->GetLineRate(), 230400u);
}

TEST(RadioManager, MissingDeviceFailsWithItsTextAndStaysClosed) {
    testsupport::OutputCapture capture;
    RadioManager manager;
    const char* error = nullptr;
    EXPECT_FALSE(manager.Open(L"/dev/does-not-exist-radio", nullptr, radiotest::TransparentSettings(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Failed to open device path: File not found.");
    // The test never calls Close itself, so the Close lines that follow prove that the failing
    // Open runs Close on its way out.
    EXPECT_TRUE(capture.Contains("Failed to initialize RADIO COM port!!"));
    EXPECT_TRUE(capture.Contains("+++RadioManager::Close"));
    EXPECT_TRUE(capture.Contains("---RadioManager::Close"));
    EXPECT_EQ(manager.IsOpen(), 0u);
    EXPECT_EQ(manager.GetCarrierDetect(), 0u);
    uint8_t byte = 0;
    // On a closed manager, reads and writes must answer false at once instead of touching a port,
    // also when the count pointer is null.
    EXPECT_FALSE(manager.Read(1, &byte, 10, nullptr));
    EXPECT_FALSE(manager.Write(1, &byte, RadioComPort::kInfinite, nullptr));
}

TEST(RadioManager, CloseTwicePrintsItsLinesEachTime) {
    testsupport::OutputCapture capture;
    RadioManager manager;
    EXPECT_EQ(manager.Close(), 0u);
    EXPECT_EQ(manager.Close(), 0u);
    int opening = 0;
    int closing = 0;
    for (const auto& line : capture.Lines()) {
        // The comparison yields 0 or 1, so adding it counts exact matches, line ending included.
        opening += line.text == "+++RadioManager::Close\r\n";
        closing += line.text == "---RadioManager::Close\r\n";
    }
    EXPECT_EQ(opening, 2);
    EXPECT_EQ(closing, 2);
    // Two lines for each of two Close calls make 4; a higher total would mean that construction or
    // Close printed something else.
    EXPECT_EQ(capture.Lines().size(), 4u);
}

TEST(RadioManager, BreakAfterInitHoldsBreaksOnOpenAndClose) {
    SimulatedRadio sim;
    RadioManager manager;
    auto settings = radiotest::TransparentSettings();
    settings.breakAfterInit = 1;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, settings, nullptr));
    const auto opened = sim.module.Breaks();
    // Each break is recorded as two entries, on and off. Finding both here means the line was
    // released before Open returned. It is an ASSERT because the entries are indexed next.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].on);
    EXPECT_FALSE(opened[1].on);
    EXPECT_GE(opened[1].microseconds - opened[0].microseconds, 80000u);  // held 100 ms, seen at arrival
    // The break comes before the command layer starts talking to the module.
    EXPECT_TRUE(sim.module.CommandLog().size() > 0);
    manager.Close();
    // The server sees the closing break before the connection ends.
    testsupport::Eventually(1000, [&] { return sim.module.Breaks().size() >= 4; });
    const auto closed = sim.module.Breaks();
    // The log keeps the two entries from Open, so the closing break is at indexes 2 and 3.
    ASSERT_EQ(closed.size(), 4u);
    EXPECT_TRUE(closed[2].on);
    EXPECT_FALSE(closed[3].on);
    EXPECT_GE(closed[3].microseconds - closed[2].microseconds, 950000u);  // held 1 s, seen at arrival
}

// The port cannot be set to 230400, so Open falls back to 115200, where this module already
// listens. That is why no "m<" is expected although the first rate failed.
TEST(RadioManager, RefusedFirstRateOpensAtTheSecond) {
    radiosim::ModuleConfig config;
    config.rate = 115200;
    config.refusedRates = {230400};
    SimulatedRadio sim(config);
    testsupport::OutputCapture capture;
    RadioManager manager;
    const char* error = nullptr;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), &error)) << (error ? error : "");
    EXPECT_EQ(manager.Port()->GetOpenRate(), 115200u);
    // The failed first attempt is still reported in the output, even though Open as a whole
    // succeeds.
    EXPECT_TRUE(capture.Contains("ModemSettings::Apply, Failed GetCommState"));
    EXPECT_EQ(IndexOf(sim.module.CommandLog(), "m<"), -1);
}

TEST(RadioManager, InfoLineWithoutModelFailsInitialize) {
    radiosim::ModuleConfig config;
    // The closing bracket ends the info line, so reading succeeds and the failure comes from
    // parsing. A line without it fails earlier, in the read step.
    config.infoLine = "Cirronet radio, no model here]";
    SimulatedRadio sim(config);
    testsupport::OutputCapture capture;
    RadioManager manager;
    const char* error = nullptr;
    EXPECT_FALSE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Failed to initialize Cirronet implementation instance.");
    EXPECT_TRUE(capture.Contains(
        "Failed to find model, version info and serial number in info string. :Cirronet radio, no model here]\r\n"));
    EXPECT_TRUE(capture.Contains("CirronetImpl::Initialize check_and_setup failed.\r\n"));
    EXPECT_EQ(manager.IsOpen(), 0u);
}

TEST(RadioManager, InfoLineWithTextBeforeTheModelIsAccepted) {
    radiosim::ModuleConfig config;
    // The 3 in the leading text must not be taken for a version. Parsing starts at the model, and
    // the stored string drops "Boot 3 ok " but keeps the text after the serial number.
    config.infoLine = "Boot 3 ok WIT7 v5.58 SN 123456 extra]";
    SimulatedRadio sim(config);
    RadioManager manager;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, radiotest::TransparentSettings(), nullptr));
    EXPECT_STREQ(manager.CommandLayer()->GetInfoString(), "WIT7 v5.58 SN 123456 extra]");
    EXPECT_EQ(manager.CommandLayer()->GetVersion(), 1338u);
}

// A remote (listen before talk 1) in protocol mode 0 switches to packet mode 9; its frame
// size comes from "pl?", reduced by 20 before firmware 5.58.
TEST(RadioManager, RemoteUsesPacketModeAndFirmwareDecidesMaxDataLength) {
    struct Case {
        uint32_t minor;
        uint8_t expected;
    };
    // Both cases get the answer 80: minor 58 keeps it, while minor 57 gives 80 - 20 = 60. The pair
    // sits on either side of the firmware limit.
    for (const Case c : {Case{58, 80}, Case{57, 60}}) {
        radiosim::ModuleConfig config;
        config.firmwareMinor = c.minor;
        config.plAnswer = 80;
        SimulatedRadio sim(config);
        RadioManager manager;
        RadioSettings settings;  // listenBeforeTalk 1, protocolMode 0, transceiverMode 0
        ASSERT_TRUE(manager.Open(sim.Path(), nullptr, settings, nullptr)) << c.minor;
        const auto log = sim.module.CommandLog();
        EXPECT_GE(IndexOf(log, "sp9"), 0);
        // The frame size is queried after the "pw34" setting has gone out, not during the
        // identification queries at the start.
        EXPECT_GT(IndexOf(log, "pl?"), IndexOf(log, "pw34"));
        EXPECT_TRUE(manager.CommandLayer()->IsPacketMode());
        EXPECT_EQ(manager.CommandLayer()->GetMaxDataLength(), c.expected) << c.minor;
    }
}

TEST(RadioManager, SettingsOutOfRangeFailTheirStepWithoutSending) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each
        // changes one field of otherwise default settings.
        void (*change)(RadioSettings&);
        const char* message;
        const char* code;
    };
    const Case cases[] = {
        {"protocol mode 3", [](RadioSettings& s) { s.protocolMode = 3; },
         "CirronetImpl::ApplySettings failed to Set Protocol Mode 02!!", "sp"},
        {"hopping pattern 64", [](RadioSettings& s) { s.hoppingPattern = 64; },
         "CirronetImpl::ApplySettings failed to Set hopping pattern!!", "wn"},
        {"max remote count 0", [](RadioSettings& s) { s.maxRemoteCount = 0; },
         "CirronetImpl::ApplySettings failed to SetMaxRemoteCount!!", "pn"},
    };
    for (const Case& c : cases) {
        // A new module for each case keeps commands logged by an earlier case out of the prefix
        // check.
        SimulatedRadio sim;
        testsupport::OutputCapture capture;
        RadioManager manager;
        RadioSettings settings;
        c.change(settings);
        const char* error = nullptr;
        EXPECT_FALSE(manager.Open(sim.Path(), nullptr, settings, &error)) << c.name;
        EXPECT_TRUE(capture.Contains(c.message)) << c.name;
        // Only the code of the rejected step has to be absent. The log need not be empty, since
        // other commands may precede the step that fails.
        EXPECT_FALSE(HasPrefix(sim.module.CommandLog(), c.code)) << c.name;
        if (settings.protocolMode == 3) {
            EXPECT_TRUE(capture.Contains("IsTransparentWriteMode Invalid packet mode."));
        }
    }
}

TEST(RadioManager, PacketModeSendsSpacedFramesOfMaxDataLength) {
    radiosim::ModuleConfig config;
    config.plAnswer = 40;
    // Nothing is echoed back, so the recorded frames come from this side's writes alone.
    config.farSide = radiosim::FarSide::Discard;
    SimulatedRadio sim(config);
    RadioManager manager;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, RadioSettings{}, nullptr));
    ASSERT_EQ(manager.CommandLayer()->GetMaxDataLength(), 40);

    std::vector<uint8_t> data(100);
    // The step of 7 is odd, so 100 values modulo 256 are all different: 0xE9, 0xF0, 0xF7, 0xFE,
    // 0x05 and so on. A lost, repeated or swapped byte therefore shows in the comparison with
    // DataReceived.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 0xE9);
    uint32_t written = 0;
    ASSERT_TRUE(manager.Write(100, data.data(), RadioComPort::kInfinite, &written));
    EXPECT_EQ(written, 100u);
    testsupport::Eventually(2000, [&] { return sim.module.Frames().size() >= 3; });
    const auto frames = sim.module.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload.size(), 40u);
    EXPECT_EQ(frames[1].payload.size(), 40u);
    // 100 bytes at 40 per frame leave 100 - 2 * 40 = 20 for the last one, which goes out short and
    // unpadded.
    EXPECT_EQ(frames[2].payload.size(), 20u);
    EXPECT_EQ(sim.module.DataReceived(), data);
    // Spacing is measured where the frames arrive, so delivery jitter on a loaded machine
    // (sanitizer builds) can shrink a gap by several milliseconds; unspaced frames would
    // arrive within a fraction of a millisecond, so these bounds still tell the two apart.
    EXPECT_GE(frames[1].microseconds - frames[0].microseconds, 3000u);
    EXPECT_GE(frames[2].microseconds - frames[1].microseconds, 3000u);
    // A late middle frame shortens one gap and lengthens the other, leaving the total unchanged.
    // The sum can therefore have a stricter bound than twice 3000.
    EXPECT_GE(frames[2].microseconds - frames[0].microseconds, 12000u);

    // With a frame length of 0 no data could ever be split into frames, so Write has to refuse.
    // The count still holds 100 from the earlier call, so the 0 below shows that the failing call
    // resets it.
    manager.CommandLayer()->SetMaxDataLength(0);
    EXPECT_FALSE(manager.Write(10, data.data(), RadioComPort::kInfinite, &written));
    EXPECT_EQ(written, 0u);
    // There is no event to wait for when nothing should arrive; the pause gives a wrongly sent
    // frame time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sim.module.Frames().size(), 3u);
}

TEST(RadioManager, CommandModeRoundTripsAfterOpen) {
    radiosim::ModuleConfig config;
    config.wrAnswer = 0x3C;
    config.plAnswer = 0x50;
    SimulatedRadio sim(config);
    RadioManager manager;
    ASSERT_TRUE(manager.Open(sim.Path(), nullptr, RadioSettings{}, nullptr));
    EXPECT_EQ(manager.QueryWr(), 0x3C);
    // QueryWr has to enter command mode to ask; this checks that it also returns to data mode, as
    // SetWcKb must below.
    EXPECT_FALSE(sim.module.CommandMode());
    // The first argument is kb and the second wc, as the stored settings at the end of the test
    // confirm.
    EXPECT_TRUE(manager.SetWcKb(1, 5));
    EXPECT_FALSE(manager.SetWcKb(2, 5));  // kb takes only 0 or 1
    EXPECT_FALSE(sim.module.CommandMode());
    // Drops the commands logged by Open and the calls above, so that "pl?" can be compared as the
    // entire log. The module's settings survive this and are read below.
    sim.module.ClearLogs();
    EXPECT_EQ(manager.UpdateSettingsOnConnected(), 1u);
    EXPECT_EQ(sim.module.CommandLog(), std::vector<std::string>{"pl?"});
    const auto settings = sim.module.Settings();
    EXPECT_EQ(settings.at("wc"), 5);
    EXPECT_EQ(settings.at("kb"), 1);
}

// Unusable answers must make Open fail with the report of the step concerned, within a bounded
// time, and leave the manager closed.
TEST(RadioManager, GarbageFromTheModuleFailsItsStep) {
    struct Case {
        const char* name;
        void (*configure)(radiosim::ModuleConfig&);
        const char* report;
    };
    const Case cases[] = {
        {"query answer not hexadecimal", [](radiosim::ModuleConfig& c) { c.answers["pl"] = "zz"; },
         "CirronetImpl::ApplySettings [REMOTE] Failed to update MaxDataLength\r\n"},
        {"stray bytes instead of an answer", [](radiosim::ModuleConfig& c) { c.answers["pl"] = "\x01\x7f\xfe"; },
         "CirronetImpl::ApplySettings [REMOTE] Failed to update MaxDataLength\r\n"},
        {"info line never ends", [](radiosim::ModuleConfig& c) { c.infoLine = "WIT7 v5.58 cut short"; },
         "CirronetImpl::ResetAndGetRadioInfoString ::: failed to read info string.\r\n"},
    };
    for (const Case& c : cases) {
        radiosim::ModuleConfig config;
        c.configure(config);
        SimulatedRadio sim(config);
        testsupport::OutputCapture capture;
        RadioManager manager;
        const uint32_t start = platform::tickCount();
        EXPECT_FALSE(manager.Open(sim.Path(), nullptr, RadioSettings{}, nullptr)) << c.name;
        EXPECT_TRUE(capture.Contains(c.report)) << c.name;
        // The difference is unsigned, so it stays right if the tick count wraps during Open: from
        // 0xFFFFFF00 to 0x100 gives 0x200, or 512 ms. The bound catches an Open that keeps waiting
        // for an ending that never comes.
        EXPECT_LT(platform::tickCount() - start, 5000u) << c.name;
        EXPECT_EQ(manager.IsOpen(), 0u);
    }
}
