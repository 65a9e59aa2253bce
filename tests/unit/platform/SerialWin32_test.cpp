// The Win32 COM backend: a missing port, and (where the machine has one, as wine maps
// COM1 to the first serial device) opening and configuring a real port.
#include <gtest/gtest.h>

#include "platform/Serial.h"

#if defined(_WIN32)

using namespace platform;

TEST(SerialWin32, MissingPortsAreNotFound) {
    for (const wchar_t* path : {L"COM250", L"\\\\.\\COM251", L"com252"}) {
        uint32_t error = 0;
        EXPECT_EQ(openSerialDevice(path, &error), nullptr);
        EXPECT_EQ(error, serialError::kFileNotFound);
    }
}

TEST(SerialWin32, PortOpensAndTakesTheRadioLineSettings) {
    uint32_t error = 0;
    auto device = openSerialDevice(L"COM1", &error);
    if (!device) GTEST_SKIP() << "no COM1 here (error " << error << ")";
    SerialDcb dcb{};
    ASSERT_TRUE(device->getState(dcb));
    EXPECT_EQ(dcb.length, 28u);
    dcb.baudRate = 115200;
    dcb.byteSize = 8;
    dcb.parity = 0;
    dcb.stopBits = 0;
    dcb.flags = (dcb.flags & 0xFFFFA487u) | 0x2487u;
    ASSERT_TRUE(device->setState(dcb)) << lastSerialError();
    SerialDcb back{};
    ASSERT_TRUE(device->getState(back));
    EXPECT_EQ(back.baudRate, 115200u);
    EXPECT_EQ(back.byteSize, 8);
    SerialTimeouts timeouts{};
    timeouts.readIntervalTimeout = 0xFFFFFFFFu;
    EXPECT_TRUE(device->setTimeouts(timeouts));
    EXPECT_TRUE(device->setupQueues(65536, 65536));
    uint8_t buffer[16];
    uint32_t got = 99;
    EXPECT_TRUE(device->read(buffer, sizeof buffer, &got));  // returns at once
    // (Windows refuses a second open of a held port; wine does not, so it is not checked.)
}

#endif  // _WIN32
