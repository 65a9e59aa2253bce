// Named mutexes: one holder per name on the machine, in this process and across processes,
// released when the holder goes away.
//
// The cross-process cases run this test binary again in a helper mode: the disabled test
// NamedMutexHelper.DISABLED_Claim reads its orders from the command line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Console.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"

using platform::NamedMutex;
using Claim = NamedMutex::Claim;

namespace {

std::string uniqueName(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("Global\\orvclient-test-") + what + "-" + std::to_string(platform::processId()) + "-" +
           std::to_string(counter++);
}

std::string argumentValue(const std::string& prefix) {
    for (const std::string& arg : testing::internal::GetArgvs())
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    return std::string();
}

// Runs the helper in a second process; true when it exited with success.
bool runHelper(const std::string& mode, const std::string& name) {
    const std::string exe = platform::wideToUtf8(platform::hostExecutablePath());
    if (exe.empty()) return false;
    std::string command = "\"" + exe + "\" --gtest_also_run_disabled_tests" +
                          " --gtest_filter=NamedMutexHelper.DISABLED_Claim --orv-mode=" + mode +
                          " \"--orv-name=" + name + "\"";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd /c strips one pair of outer quotes
#endif
    return std::system(command.c_str()) == 0;
}

std::unique_ptr<NamedMutex> claim(const std::string& name, Claim expected) {
    Claim outcome = Claim::Failed;
    auto mutex = NamedMutex::claim(name, &outcome);
    EXPECT_EQ(outcome, expected) << name;
    EXPECT_EQ(mutex != nullptr, expected == Claim::Acquired) << name;
    return mutex;
}

}  // namespace

// Helper mode. "taken" and "free" check what a second process sees; "hold-and-die" claims
// and ends the process without any clean-up, as a crashing holder would.
TEST(NamedMutexHelper, DISABLED_Claim) {
    const std::string mode = argumentValue("--orv-mode=");
    const std::string name = argumentValue("--orv-name=");
    ASSERT_FALSE(name.empty());
    Claim outcome = Claim::Failed;
    auto mutex = NamedMutex::claim(name, &outcome);
    if (mode == "taken") {
        EXPECT_EQ(outcome, Claim::AlreadyTaken);
    } else if (mode == "free") {
        EXPECT_EQ(outcome, Claim::Acquired);
    } else if (mode == "hold-and-die") {
        std::_Exit(outcome == Claim::Acquired ? 0 : 1);
    } else {
        FAIL() << "unknown mode " << mode;
    }
}

TEST(NamedMutex, SecondClaimInThisProcessIsRefusedUntilReleased) {
    const std::string name = uniqueName("local");
    auto first = claim(name, Claim::Acquired);
    claim(name, Claim::AlreadyTaken);
    // Another thread of this process is no different.
    std::thread other([&] { claim(name, Claim::AlreadyTaken); });
    other.join();
    first.reset();
    auto again = claim(name, Claim::Acquired);
}

#ifndef _WIN32
// Elsewhere the name becomes a file name; on Windows the kernel namespace rules apply.
TEST(NamedMutex, NamesAreKeptApartAndCannotLeaveTheLockDirectory) {
    const std::string base = uniqueName("escape");
    // Each of these must be its own lock; an escaping that folds characters together, or
    // lets separators through, would refuse one of them or fail to open a file.
    const std::string names[] = {base + "/x",        base + "%2Fx", base + "\\x", base + ":x",
                                 base + "..\\..\\x", "../" + base,  "." + base,   base + " x\x01\xFF"};
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const std::string& name : names) held.push_back(claim(name, Claim::Acquired));
    for (const std::string& name : names) claim(name, Claim::AlreadyTaken);
}

// The lock file goes with its release (a file per radio port index used to stay for good);
// one a dead holder left behind goes with the next release of that name.
TEST(NamedMutex, ReleaseRemovesTheLockFile) {
    const std::string name = "orvclient-test-removal-" + std::to_string(platform::processId());
    const std::string file = "/tmp/orvclient-locks/" + name;
    auto exists = [&] { return std::filesystem::exists(file); };
    auto held = claim(name, Claim::Acquired);
    EXPECT_TRUE(exists());
    held.reset();
    EXPECT_FALSE(exists());
    EXPECT_TRUE(runHelper("hold-and-die", name));
    EXPECT_TRUE(exists());
    held = claim(name, Claim::Acquired);
    EXPECT_TRUE(runHelper("taken", name));
    held.reset();
    EXPECT_FALSE(exists());
}

TEST(NamedMutex, BadNamesFail) {
    claim("", Claim::Failed);
    claim(std::string(300, 'n'), Claim::Failed);
    Claim outcome = Claim::Acquired;
    EXPECT_EQ(NamedMutex::claim("", &outcome), nullptr);
    EXPECT_EQ(outcome, Claim::Failed);
}
#endif

TEST(NamedMutex, AnotherProcessSeesTheClaimAndItsRelease) {
    const std::string name = uniqueName("cross");
    auto mine = claim(name, Claim::Acquired);
    EXPECT_TRUE(runHelper("taken", name)) << "a second process must be refused while this one holds";
    mine.reset();
    EXPECT_TRUE(runHelper("free", name)) << "released when the holder gives it up";
    EXPECT_TRUE(runHelper("hold-and-die", name));
    auto after = claim(name, Claim::Acquired);  // the helper ended without releasing
}
