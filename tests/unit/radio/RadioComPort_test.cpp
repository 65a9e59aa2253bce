// The radio serial port and the module command primitives against a simulated module.
#include "radiodevice/RadioComPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/RadioSimFixture.h"
#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "radiodevice/CirronetImpl.h"
#include "radiodevice/DCDMon.h"
#include "radiodevice/PinHelper.h"
#include "radiodevice/RadioText.h"
#include "radiodevice/ThreadImpl.h"
#include "support/OutputCapture.h"
#include "support/Eventually.h"

using namespace OrvStack;
using radiotest::SimulatedRadio;

namespace {

// An open port on a simulated module, with its own abort signal.
struct OpenPort {
    // The order of the members matters: port must exist before pins, which takes its address, and
    // before layer, which is given both. A failed open only leaves opened false, so each test has
    // to check it before using the port.
    explicit OpenPort(radiosim::ModuleConfig config = {}) : sim(std::move(config)), pins(&port) {
        abort.event = platform::createEvent(false, false);
        port.SetAbortSignal(&abort);
        opened = port.Open(sim.Path(), &error);
        if (opened) port.SetBaudRate(port.GetOpenRate());
        layer.SetAbortSignal(&abort);
        layer.SetPort(&port);
        layer.SetPinHelper(&pins);
    }
    // The monitor thread goes first because it reads the pins through the port. The event is
    // closed last, once nothing that waits on it is left.
    ~OpenPort() {
        layer.Monitor().Thread().Stop();
        port.Close();
        platform::closeHandle(abort.event);
    }

    SimulatedRadio sim;
    AbortSignal abort;
    RadioComPortDT port;
    cirronet_ex_pins_helper pins;
    CirronetImpl layer;
    const char* error = nullptr;
    bool opened = false;
};

// Unsigned subtraction keeps the result right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
// gives 32.
uint32_t since(uint32_t start) {
    return platform::tickCount() - start;
}

}  // namespace

TEST(RadioComPort, TimeForCharsAddsFourteenBitTimesPerCharacter) {
    struct Case {
        uint32_t rate, base, count;
        uint32_t expected;
    };
    OpenPort p;
    ASSERT_TRUE(p.opened);
    // At 9600 baud, 255 characters of 14 bits take 371.9 ms, which counts as 372 and gives 772
    // with the base of 400. At 230400 baud, 15 characters take 0.9 ms and still add a full
    // millisecond, so a short command never gets less time than it needs on the line.
    for (const Case c : {Case{230400, 750, 15, 751}, Case{230400, 400, 255, 416}, Case{9600, 400, 255, 772},
                         Case{1200, 1000, 104, 2214}}) {
        // The result depends on the port's current rate, so the rate has to be set before each
        // calculation.
        ASSERT_TRUE(p.port.SetBaudRate(c.rate));
        EXPECT_EQ(p.port.TimeForChars(c.base, 0, c.count), c.expected) << c.rate << " " << c.base;
        // Characters to send and characters to receive weigh the same, so swapping the two counts
        // changes nothing.
        EXPECT_EQ(p.port.TimeForChars(c.base, c.count, 0), c.expected);
    }
    // The largest value means no time-out, as the ReadAll tests use it. Adding to it would wrap
    // round to a very short wait, so it is passed through unchanged.
    EXPECT_EQ(p.port.TimeForChars(0xFFFFFFFFu, 0, 15), 0xFFFFFFFFu);
}

TEST(RadioComPort, ReadWaitsForDataOrItsTimeOut) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.port.SetDTR(false));  // data mode: the far radio echoes
    uint8_t buffer[8];
    // The odd start value shows that Read itself sets the total to 0 when it times out.
    uint32_t total = 99;
    uint32_t start = platform::tickCount();
    EXPECT_FALSE(p.port.Read(1, sizeof buffer, buffer, 50, &total));
    EXPECT_EQ(total, 0u);
    // The bound lies a little under 50 ms to allow for the coarseness of the tick counter.
    EXPECT_GE(since(start), 45u);

    std::thread writer([&] {
        // The pause lets Read begin waiting first, so the echo has to wake it and is not simply
        // found in the buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint32_t written = 0;
        p.port.Write(3, "abc", &written);
    });
    start = platform::tickCount();
    EXPECT_TRUE(p.port.Read(1, sizeof buffer, buffer, 2000, &total));
    writer.join();
    // Read may return as soon as the first byte is there, so more than one byte cannot be relied
    // on. ReadAll is the call that goes on collecting.
    EXPECT_GE(total, 1u);
    EXPECT_LT(since(start), 1000u);
    EXPECT_EQ(buffer[0], 'a');

    // A length of zero is refused even with a usable buffer and time-out.
    EXPECT_FALSE(p.port.ReadAll(0, 0, buffer, 100, &total));
}

TEST(RadioComPort, ReadAllWithoutTimeOutEndsAfterASecondWithoutData) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.port.SetDTR(false));
    uint32_t written = 0;
    ASSERT_TRUE(p.port.Write(5, "12345", &written));
    uint8_t buffer[64];
    uint32_t total = 0;
    const uint32_t start = platform::tickCount();
    // Only 5 of the 64 bytes come. Without a time-out, a second of silence ends the call, and it
    // still succeeds because data was received.
    EXPECT_TRUE(p.port.ReadAll(0, sizeof buffer, buffer, 0xFFFFFFFFu, &total));
    EXPECT_EQ(total, 5u);
    EXPECT_GE(since(start), 1000u);
    EXPECT_LT(since(start), 3000u);

    ASSERT_TRUE(p.port.Write(5, "67890", &written));
    EXPECT_TRUE(p.port.ReadAll(0, 5, buffer, 0xFFFFFFFFu, &total));  // the full length ends it at once
    EXPECT_EQ(total, 5u);
}

TEST(RadioComPort, AbortEndsEveryWaitAtOnce) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.port.SetDTR(false));
    // The far side would otherwise echo. Discarding makes sure no byte arrives, so only the abort
    // can end the reads.
    p.sim.module.SetFarSide(radiosim::FarSide::Discard);
    std::atomic<int> finished{0};
    // The results start as true, so a false at the end must have come from the calls themselves.
    bool readResult = true, portWait = true, layerWait = true;
    std::thread reader([&] {
        uint8_t buffer[4];
        readResult = p.port.ReadAll(3, sizeof buffer, buffer, 0xFFFFFFFFu, nullptr);
        ++finished;
    });
    std::thread waiter1([&] {
        portWait = p.port.WaitOrAbort(10000);
        ++finished;
    });
    std::thread waiter2([&] {
        layerWait = p.layer.WaitOrAbort(10000);
        ++finished;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // All three must still be waiting here; otherwise their end would say nothing about the abort.
    EXPECT_EQ(finished.load(), 0);
    const uint32_t start = platform::tickCount();
    // The event and the flag are raised together, and nothing in this test lowers the flag again,
    // so the calls further down run under the same abort.
    platform::setEvent(p.abort.event);
    p.abort.aborted.exchange(1);
    reader.join();
    waiter1.join();
    waiter2.join();
    EXPECT_LT(since(start), 500u);
    EXPECT_FALSE(readResult);
    EXPECT_FALSE(portWait);
    EXPECT_FALSE(layerWait);
    // Later waits end at once too, and a break under abort stays set.
    EXPECT_FALSE(p.layer.WaitForPrompt(2000));
    const uint32_t breakStart = platform::tickCount();
    EXPECT_FALSE(p.port.BreakStart(1000));
    EXPECT_LT(since(breakStart), 500u);
    // The break reaches the module through the server, so it may show up a little later. The
    // poll's own result is ignored because the checks that follow decide. A single entry that is
    // on means no matching release was sent.
    testsupport::Eventually(500, [&] { return !p.sim.module.Breaks().empty(); });
    ASSERT_EQ(p.sim.module.Breaks().size(), 1u);
    EXPECT_TRUE(p.sim.module.Breaks()[0].on);
}

TEST(RadioComPort, VanishedServerEndsWaitsInsteadOfHanging) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.port.SetDTR(false));
    bool result = true;
    std::thread reader([&] {
        uint8_t buffer[4];
        result = p.port.ReadAll(3, sizeof buffer, buffer, 0xFFFFFFFFu, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t start = platform::tickCount();
    // Stopping the server drops the connection under a read that has no time-out, so the loss
    // itself has to end the wait.
    p.sim.server.Stop();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_LT(since(start), 1000u);
    EXPECT_FALSE(p.layer.WaitForPrompt(2000));
    // The clock still runs from the stop, so the reader's end and the prompt wait share one
    // second, although the prompt alone was allowed two.
    EXPECT_LT(since(start), 1000u);
    uint32_t written = 0;
    // A write to a connection the other end has closed can still succeed at first, since the
    // system only buffers the bytes. The test therefore asks only that one of the three calls
    // fails.
    EXPECT_FALSE(p.port.Write(1, "x", &written) && p.port.Write(1, "x", &written) && p.port.SetDTR(true));
}

TEST(RadioComPort, OpensOverIpv6Loopback) {
    radiosim::RadioModuleSim module({});
    radiosim::Rfc2217Server server(module);
    // Port 0 lets the system pick a free one, and Url then tells which. A machine without IPv6
    // skips the test instead of failing it.
    if (!server.Start(0, true)) GTEST_SKIP() << "no IPv6 loopback here";
    RadioComPortDT port;
    const char* error = nullptr;
    ASSERT_TRUE(port.Open(platform::utf8ToWide(server.Url()), &error)) << server.Url();
    EXPECT_EQ(port.GetOpenRate(), 230400u);
    port.Close();
}

TEST(RadioComPort, SimulatorServesOneClientAtATime) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    RadioComPortDT second;
    const char* error = nullptr;
    EXPECT_FALSE(second.Open(p.sim.Path(), &error));
    // A busy simulator looks to the caller like a device that another program holds open.
    EXPECT_STREQ(error, "Failed to open device path: Access Denied.");
    second.Close();
    EXPECT_EQ(p.sim.server.ClientsTurnedAway(), 1u);
    p.port.Close();
    RadioComPortDT third;
    EXPECT_TRUE(third.Open(p.sim.Path(), &error));  // free again once the first has gone
}

// A device without modem lines (a pseudo-terminal) is refused once the line is set up:
// the port depends on reading carrier detect.
TEST(RadioComPort, DeviceWithoutModemLinesIsRefused) {
    std::wstring path;
    auto controller = platform::openPseudoTerminalForTesting(&path);
    if (!controller) GTEST_SKIP() << "no pseudo-terminals here";
    testsupport::OutputCapture capture;
    RadioComPortDT port;
    const char* error = nullptr;
    EXPECT_FALSE(port.Open(path, &error));
    EXPECT_STREQ(error, "Failed to create query port.");
    EXPECT_EQ(port.GetOpenRate(), 230400u);  // the line itself was accepted
    // Close succeeds after a failed Open too. It prints its line because the device had been
    // opened before the refusal, unlike the port in the next test, which never had one.
    EXPECT_EQ(port.Close(), 1u);
    EXPECT_TRUE(capture.Contains("Closed COM-PORT: " + platform::wideToUtf8(path)));
}

TEST(RadioComPort, NeverOpenedPortClosesSilentlyAndFailsLineCalls) {
    testsupport::OutputCapture capture;
    {
        // The inner scope ends the port's life before the captured output is searched.
        RadioComPortDT port;
        EXPECT_EQ(port.Close(), 1u);
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_FALSE(port.SetDTR(false));
        // The start value of 7 shows that a failed call still clears the state, so a caller who
        // ignores the result sees no carrier.
        uint32_t state = 7;
        EXPECT_FALSE(port.GetCarrierDetect(&state, true));
        EXPECT_EQ(state, 0u);
        EXPECT_FALSE(port.BreakStart(10));
    }
    EXPECT_TRUE(capture.Contains("RadioComPort::SetDTR ::: Data-Terminal-Ready(DTR)=CLEAR, FAILED! (e:0x00000006)"));
}

TEST(RadioComPort, CommandPrimitivesTalkToTheModule) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    // The primitives below work only in command mode, so this has to succeed before anything else
    // is tried.
    ASSERT_TRUE(p.layer.EnterCommandMode(0));
    // The value goes out in hexadecimal: 120 is 0x78, so the module logs "ph78". The query further
    // down turns the same digits back into 120.
    EXPECT_TRUE(p.layer.SendCommand("ph", 120, true));
    EXPECT_TRUE(p.layer.WaitForPrompt(400));
    uint8_t answer = 0;
    EXPECT_TRUE(p.layer.Query("ph?", &answer));
    EXPECT_EQ(answer, 120);
    EXPECT_TRUE(p.layer.ReadSerialNumber());
    EXPECT_EQ(p.layer.GetSerialNumber(), 0x0A1B2Cu);
    // This being the first entry also shows that entering command mode put nothing in the log.
    EXPECT_EQ(p.sim.module.CommandLog().front(), "ph78");
    EXPECT_TRUE(p.layer.LeaveCommandMode(0));
    EXPECT_FALSE(p.sim.module.CommandMode());
}

TEST(RadioComPort, SilentOrWrongRateModuleFailsWithinItsTimes) {
    struct Case {
        const char* name;
        bool silent;
        uint32_t moduleRate;
    };
    // The port opens at 230400 baud, so the second module does talk, but at a rate that makes its
    // answers unreadable. Both must look the same to the caller.
    for (const Case c : {Case{"silent", true, 230400}, Case{"wrong rate", false, 9600}}) {
        radiosim::ModuleConfig config;
        config.silent = c.silent;
        config.rate = c.moduleRate;
        OpenPort p(config);
        ASSERT_TRUE(p.opened);
        uint32_t start = platform::tickCount();
        EXPECT_FALSE(p.layer.EnterCommandMode(0)) << c.name;  // no "> " seen
        EXPECT_LT(since(start), 3000u) << c.name;
        start = platform::tickCount();
        EXPECT_FALSE(p.layer.SendCommand("ph", 120, true)) << c.name;
        // The lower bound shows that the command waits for an answer before it fails; the upper
        // one keeps its attempts bounded.
        EXPECT_GE(since(start), 700u) << c.name;
        EXPECT_LT(since(start), 3000u) << c.name;
    }
}

TEST(RadioComPort, FarRadioShowsOnCarrierDetectOrRing) {
    struct Case {
        const char* name;
        radiosim::CarrierMode mode;
        bool onRing;
        uint32_t carrier, ring;
    };
    for (const Case c : {Case{"present", radiosim::CarrierMode::Present, false, 1, 0},
                         Case{"absent", radiosim::CarrierMode::Absent, false, 0, 0},
                         Case{"on ring", radiosim::CarrierMode::Present, true, 0, 1}}) {
        radiosim::ModuleConfig config;
        config.carrier = c.mode;
        config.carrierOnRing = c.onRing;
        OpenPort p(config);
        ASSERT_TRUE(p.opened);
        // The first modem-state notification follows the open closely.
        testsupport::Eventually(200, [&] {
            return p.pins.GetCarrierDetect(true) + p.pins.GetRingIndicator(true) == c.carrier + c.ring;
        });
        EXPECT_EQ(p.pins.GetCarrierDetect(true), c.carrier) << c.name;
        EXPECT_EQ(p.pins.GetRingIndicator(true), c.ring) << c.name;
    }
}

TEST(RadioComPort, CarrierMonitorLogsALastingChangeOnce) {
    radiosim::ModuleConfig config;
    config.carrier = radiosim::CarrierMode::DropAfter;
    config.carrierMs = 300;
    OpenPort p(config);
    ASSERT_TRUE(p.opened);
    testsupport::OutputCapture capture;
    // The monitor takes the state it finds at its start as its reference. It must see the carrier
    // before the drop at 300 ms, or there would be no change from TRUE to FALSE to log.
    testsupport::Eventually(200, [&] { return p.pins.GetCarrierDetect(true) != 0; });
    p.layer.Monitor().SetPinHelper(&p.pins);
    ASSERT_EQ(p.layer.Monitor().Thread().Start(), 1u);
    // A second start is refused with its own code while the thread runs, and the first goes on
    // undisturbed.
    EXPECT_EQ(p.layer.Monitor().Thread().Start(), 5010u);
    EXPECT_TRUE(capture.WaitFor("DCD, Changed: TRUE->FALSE\r\n", 2000));
    // The extra time gives a monitor that repeats itself the chance to do so; without it, the
    // count of one would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    p.layer.Monitor().Thread().Stop();
    int ref = 0, changes = 0;
    for (const auto& line : capture.Lines()) {
        ref += line.text == "DCD, Ref TRUE\r\n";
        changes += line.text.rfind("DCD, Changed", 0) == 0;
    }
    EXPECT_EQ(ref, 1);
    EXPECT_EQ(changes, 1);
}

TEST(ThreadImpl, StartStopAndMainRules) {
    struct Body : IThreadMain {
        uint32_t Run(int32_t argument, IThreadHandler* handler) override {
            seen = argument;
            // The body stays until Stop raises the event, which keeps the thread running for the
            // checks below. The 5 seconds only keep a lost signal from hanging the test.
            platform::waitOne(handler->GetStopEvent(), 5000);
            return 1;
        }
        std::atomic<int32_t> seen{0};
    } body, other;
    ThreadImpl thread(7);
    EXPECT_EQ(thread.Stop(), 0u);  // never started
    EXPECT_TRUE(thread.SetMain(&body));
    // The first body stays in place, so the second is never run and its seen value remains 0.
    EXPECT_FALSE(thread.SetMain(&other));
    EXPECT_EQ(thread.Start(), 1u);
    EXPECT_EQ(thread.Start(), 5010u);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(thread.Stop(), platform::kWaitObject0);
    // The number given to the constructor arrives as Run's argument. It is read after Stop, when
    // the body has finished.
    EXPECT_EQ(body.seen.load(), 7);
    EXPECT_EQ(other.seen.load(), 0);
    EXPECT_FALSE(thread.IsRunning());
    void* data = nullptr;
    EXPECT_FALSE(thread.GetUserData(&data));
}

TEST(RadioText, QueryAnswersReadAsTwoHexDigits) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t value;
    };
    // A leading blank is skipped, a single digit is enough, and reading ends after two, so "abc"
    // gives 0xAB. Without a digit to start with, the answer fails.
    for (const Case c :
         {Case{"50", true, 0x50}, Case{"1A", true, 0x1A}, Case{" f", true, 0x0F}, Case{"abc", true, 0xAB},
          Case{"7", true, 7}, Case{"", false, 0}, Case{"zz", false, 0}, Case{"?", false, 0}, Case{"\r\n", false, 0}}) {
        uint8_t value = 0;
        EXPECT_EQ(ParseHexAnswer(c.text, std::strlen(c.text), &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(RadioText, InfoLineNeedsModelAndVersion) {
    struct Case {
        const char* line;
        InfoParse result;
        int32_t model, major, minor;
        const char* matched;
    };
    // Text before the model is skipped and a carriage return ends the match early. "WIT7 v5.58]"
    // fails because something must follow the version. Eleven digits do not fit a 32-bit model
    // number, which is told apart from a line that does not match at all.
    const Case cases[] = {
        {"WIT7 v5.58 sn 1]", InfoParse::Ok, 7, 5, 58, "WIT7 v5.58 sn 1]"},
        {"boot WIT2410 v1.2 x]", InfoParse::Ok, 2410, 1, 2, "WIT2410 v1.2 x]"},
        {"WIT7 v5.58 a\rrest]", InfoParse::Ok, 7, 5, 58, "WIT7 v5.58 a"},
        {"WIT v5.58 x]", InfoParse::NoMatch, 0, 0, 0, ""},
        {"WIT7 v5.58]", InfoParse::NoMatch, 0, 0, 0, ""},
        {"radio]", InfoParse::NoMatch, 0, 0, 0, ""},
        {"WIT99999999999 v5.58 x]", InfoParse::OutOfRange, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        RadioInfo info;
        EXPECT_EQ(ParseInfoLine(c.line, &info), c.result) << c.line;
        // On a failed parse, the contents of info are not checked, so callers should not rely on
        // them.
        if (c.result != InfoParse::Ok) continue;
        EXPECT_EQ(info.model, c.model);
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.matched, c.matched);
    }
}

TEST(RadioComPort, ReadThatOnlyTimesOutLeavesNoOlderErrorCode) {
    OpenPort p;
    ASSERT_TRUE(p.opened);
    // What a refused rate change, for one, leaves behind.
    platform::setLastSerialError(platform::serialError::kInvalidParameter);
    uint8_t buffer[8];
    uint32_t total = 0;
    EXPECT_FALSE(p.port.ReadAll(3, sizeof buffer, buffer, 30, &total));
    // A time-out and a real failure both return false, and only the code tells them apart. A stale
    // code would make a reader such as the link's frame loop take plain silence for a broken
    // device.
    EXPECT_EQ(platform::lastSerialError(), 0u);
}
