// Process and computer facts.
#include <gtest/gtest.h>

#include "platform/Console.h"
#include "platform/Process.h"

using namespace platform;

// Checks that the process id is nonzero, the executable path contains this test binary's name and
// the DNS host name is not empty.
TEST(Process, ReportsThisProcessAndComputer) {
    EXPECT_NE(processId(), 0u);
    const std::string exe = wideToUtf8(hostExecutablePath());
    EXPECT_NE(exe.find("platform_Process_test"), std::string::npos) << exe;
    EXPECT_FALSE(dnsHostName().empty());
}
