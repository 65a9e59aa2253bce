// The termios serial backend on a pseudo-terminal pair. A pseudo-terminal has no modem
// lines: DTR, carrier detect and ring calls fail on it, which is checked here as such.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Console.h"
#include "platform/Serial.h"

#if !defined(_WIN32)

using namespace platform;

namespace {

// Runs the serial device interface over a pseudo-terminal pair. Pty opens the controller end,
// which yields a path, then opens that path as the terminal end under test; each test builds its
// own pair and skips when the controller could not be opened. Tests with a second thread sleep 20
// ms so that it is likely to be waiting before the main thread acts, and join it before they read
// what it stored.
struct Pty {
    Pty() {
        controller = openPseudoTerminalForTesting(&path);
        if (controller) terminal = openSerialDevice(path, &error);
    }
    std::wstring path;
    std::unique_ptr<SerialDevice> controller;
    std::unique_ptr<SerialDevice> terminal;
    uint32_t error = 0;
};

// Collects up to want bytes within timeoutMs.
std::string readFor(SerialDevice& device, size_t want, int timeoutMs = 2000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The loop ends on size or deadline. Each read asks for up to 256 bytes whatever want is, so
    // surplus bytes stay in the result and make an equality check fail.
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        char buffer[256];
        uint32_t got = 0;
        if (!device.read(buffer, sizeof buffer, &got)) break;
        out.append(buffer, got);
        // A successful read of 0 bytes means nothing has arrived yet, so pause briefly instead of
        // spinning until the deadline.
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

}  // namespace

TEST(SerialPosix, OpenReportsWin32CodesForMissingOrUnusablePaths) {
    struct Case {
        const wchar_t* path;
        uint32_t error;
    };
    // The second path runs through a file that is not a directory, and gets a different code from
    // a missing last component. An empty path is rejected as a name.
    for (const Case c : {Case{L"/dev/no-such-serial-device", serialError::kFileNotFound},
                         Case{L"/dev/null/ttyS0", serialError::kPathNotFound},
                         Case{L"/dev/null", serialError::kInvalidFunction},  // not a terminal
                         Case{L"", serialError::kInvalidName}}) {
        uint32_t error = 0;
        EXPECT_EQ(openSerialDevice(c.path, &error), nullptr);
        EXPECT_EQ(error, c.error) << wideToUtf8(c.path);
        // The code given through the out parameter must also be left as the last error.
        EXPECT_EQ(lastSerialError(), c.error);
    }
}

TEST(SerialPosix, PseudoTerminalOpensExclusively) {
    Pty pty;
    if (!pty.controller) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(pty.terminal, nullptr) << pty.error;
    uint32_t error = 0;
    // pty.terminal still holds the path, so this second open must be refused.
    EXPECT_EQ(openSerialDevice(pty.path, &error), nullptr);
    EXPECT_EQ(error, serialError::kAccessDenied);
}

TEST(SerialPosix, LineSettingsReadBackAsSet) {
    Pty pty;
    if (!pty.controller) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(pty.terminal, nullptr);
    // Every rate of the radio's table, 28800 and 14400 included (no Bnnn constant).
    for (uint32_t rate : {230400u, 115200u, 9600u, 19200u, 57600u, 38400u, 28800u, 14400u, 2400u, 1200u}) {
        SerialDcb dcb{};
        ASSERT_TRUE(pty.terminal->getState(dcb));
        dcb.baudRate = rate;
        dcb.byteSize = 8;
        dcb.parity = 0;
        dcb.stopBits = 0;
        // The low 15 bits end as exactly 0x2487, while bit 15 and those above keep what getState
        // returned: 0x9011 is masked to 0x8001 and becomes 0xA487.
        dcb.flags = (dcb.flags & 0xFFFFA487u) | 0x2487u;
        ASSERT_TRUE(pty.terminal->setState(dcb)) << rate << " " << lastSerialError();
        SerialDcb back{};
        ASSERT_TRUE(pty.terminal->getState(back));
        EXPECT_EQ(back.baudRate, rate);
        EXPECT_EQ(back.byteSize, 8);
        EXPECT_EQ(back.parity, 0);
        EXPECT_EQ(back.stopBits, 0);
        // The mask takes in the whole RTS field, so another RTS mode fails here as well as missing
        // CTS flow control.
        EXPECT_EQ(back.flags & (dcb::kOutxCtsFlow | dcb::kRtsControlMask),
                  dcb::kOutxCtsFlow | dcb::kRtsControlHandshake);
    }
    // Linux keeps a pseudo-terminal at 8 bits without parity; stop bits it does keep.
    SerialDcb two{};
    ASSERT_TRUE(pty.terminal->getState(two));
    two.stopBits = 2;
    ASSERT_TRUE(pty.terminal->setState(two));
    SerialDcb back{};
    ASSERT_TRUE(pty.terminal->getState(back));
    EXPECT_EQ(back.stopBits, 2);

    // Starts from settings just read back, so the stop bits are the sole reason for the refusal.
    SerialDcb bad = back;
    bad.stopBits = 1;  // one and a half stop bits: termios has none
    EXPECT_FALSE(pty.terminal->setState(bad));
    EXPECT_EQ(lastSerialError(), serialError::kInvalidParameter);

    SerialTimeouts t{};
    // Only the round trip of this value is checked here, not its effect on reads.
    t.readIntervalTimeout = 0xFFFFFFFFu;
    EXPECT_TRUE(pty.terminal->setTimeouts(t));
    SerialTimeouts tb{};
    EXPECT_TRUE(pty.terminal->getTimeouts(tb));
    EXPECT_EQ(tb.readIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_TRUE(pty.terminal->setupQueues(65536, 65536));
}

TEST(SerialPosix, DataFlowsBothWaysAndArrivalIsSignalled) {
    Pty pty;
    if (!pty.controller) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(pty.terminal, nullptr);
    ASSERT_TRUE(pty.terminal->setEventMask(commEvent::kRxChar | commEvent::kRlsd));

    uint8_t empty[4];
    // Starts nonzero, so the check below shows that read itself stores the 0.
    uint32_t got = 9;
    EXPECT_TRUE(pty.terminal->read(empty, sizeof empty, &got));  // nothing there: at once, 0 bytes
    EXPECT_EQ(got, 0u);

    uint32_t mask = 0;
    std::thread waiter([&] { pty.terminal->waitEvent(&mask); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string toTerminal = "radio\r\x00\xff data";
    uint32_t written = 0;
    ASSERT_TRUE(
        pty.controller->write(toTerminal.data(), static_cast<uint32_t>(toTerminal.size()), &written, kSerialInfinite));
    waiter.join();
    // Carrier changes were asked for too, so equality also shows that no carrier event came with
    // the data.
    EXPECT_EQ(mask, commEvent::kRxChar);
    EXPECT_EQ(readFor(*pty.terminal, toTerminal.size()), toTerminal);

    // At 256 bytes a read, readFor needs at least twelve reads to collect these 3000 bytes, so
    // their order and count across reads are tested too.
    const std::string toController(3000, 'x');
    ASSERT_TRUE(pty.terminal->write(toController.data(), static_cast<uint32_t>(toController.size()), &written,
                                    kSerialInfinite));
    EXPECT_EQ(written, toController.size());
    EXPECT_EQ(readFor(*pty.controller, toController.size()), toController);

    // Purge drops what was received and not read yet.
    ASSERT_TRUE(pty.controller->write("stale", 5, &written, kSerialInfinite));
    // Gives the bytes time to reach the terminal end. If purge ran before they arrived, they would
    // still be there for the read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pty.terminal->purge(purge::kRxAbort | purge::kRxClear | purge::kTxAbort | purge::kTxClear));
    // Success means running to the deadline, as nothing is to come, hence 50 ms instead of the
    // default two seconds.
    EXPECT_EQ(readFor(*pty.terminal, 5, 50), "");
}

TEST(SerialPosix, ModemLineCallsFailOnAPseudoTerminal) {
    Pty pty;
    if (!pty.controller) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(pty.terminal, nullptr);
    // Starts nonzero because the failing call must also clear the status to 0.
    uint32_t status = 0xFF;
    EXPECT_FALSE(pty.terminal->getModemStatus(&status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(lastSerialError(), serialError::kInvalidFunction);
    EXPECT_FALSE(pty.terminal->escape(SerialEscape::SetDtr));
    EXPECT_FALSE(pty.terminal->escape(SerialEscape::ClearDtr));
}

TEST(SerialPosix, ShutdownEndsAPendingEventWaitAndLaterCalls) {
    Pty pty;
    if (!pty.controller) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(pty.terminal, nullptr);
    ASSERT_TRUE(pty.terminal->setEventMask(commEvent::kRxChar));
    // Starts as the opposite of the expected value, so the check after the join passes only if
    // waitEvent returned false.
    bool result = true;
    std::thread waiter([&] {
        uint32_t mask = 0;
        result = pty.terminal->waitEvent(&mask);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.terminal->shutdown();
    waiter.join();
    EXPECT_FALSE(result);
    uint8_t b;
    // The device object still exists after shutdown, and its reads fail instead of reporting 0
    // bytes.
    EXPECT_FALSE(pty.terminal->read(&b, 1, nullptr));

    // A mask change also ends a wait, with no event.
    Pty other;
    ASSERT_NE(other.terminal, nullptr);
    ASSERT_TRUE(other.terminal->setEventMask(commEvent::kRxChar));
    // Both values start different from what is expected: waitEvent must return true and overwrite
    // the 5 with 0.
    uint32_t mask = 5;
    bool changed = false;
    std::thread waiter2([&] { changed = other.terminal->waitEvent(&mask); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Unlike shutdown, which makes waitEvent return false, a new mask ends the wait as a success
    // with an empty event set.
    other.terminal->setEventMask(0);
    waiter2.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(mask, 0u);
}

#endif  // !_WIN32
