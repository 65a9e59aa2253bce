// What only the Windows backend has to get right: command lines that survive the C
// runtime's parser, console text through a pipe, host programs run under wine, Winsock's
// gaps (no shutdown for listeners or unconnected datagram sockets), exit code 259,
// waits that Windows refuses, COM device errors.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/Process.h"
#include "platform/Serial.h"
#include "platform/Socket.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "process/ChildProcess.h"

using namespace platform;
using process::ChildProcess;

namespace {

// The prefix has to stand at the start of an argument, and the first match wins. Without a match
// the result is empty, so a helper started without a mode takes neither branch and prints only its
// two markers.
std::string helperArgument(const std::string& prefix) {
    for (const std::string& arg : testing::internal::GetArgvs())
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    return std::string();
}

// This test program again, in the helper mode below.
std::unique_ptr<ChildProcess> startHelper(const std::string& mode, const std::vector<std::string>& extra) {
    // gtest skips a DISABLED_ test unless told to run those too, and the filter then narrows the
    // run to the helper alone.
    std::vector<std::string> arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=Win32Helper.DISABLED_Run",
                                          "--orv-mode=" + mode};
    // The extra arguments go last, so that everything behind the test's own marker argument
    // belongs to the test.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string error;
    auto child = ChildProcess::start(wideToUtf8(hostExecutablePath()), arguments, &error);
    // gtest's ASSERT macros need a void function, so a failed start is only recorded here; callers
    // check the pointer before they use it.
    EXPECT_NE(child, nullptr) << error;
    return child;
}

// Lines of the helper between its markers (gtest prints its own lines around them).
std::vector<std::string> helperLines(ChildProcess& child) {
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    // The time-out counts for each line, not for the whole output. End of output and time-out both
    // end the loop, and the caller's comparison then fails on the missing lines.
    while (child.readLine(&line, 10000)) {
        if (line == "<<end>>") break;
        // The order of the checks keeps both markers out of the result: the end marker leaves
        // before this line, and the begin marker switches collecting on only after it.
        if (inside) lines.push_back(line);
        if (line == "<<begin>>") inside = true;
    }
    return lines;
}

}  // namespace

// Expects nothing itself, so the helper process ends with exit code 0, which
// ArgumentsArriveAsGiven checks.
TEST(Win32Helper, DISABLED_Run) {
    const std::string mode = helperArgument("--orv-mode=");
    writeConsole("<<begin>>\n");
    if (mode == "echo") {
        // Every argument after the marker, bracketed so that blanks show.
        bool after = false;
        for (const std::string& arg : testing::internal::GetArgvs()) {
            // Printing comes before the marker check, so --orv-args itself is not echoed. GetArgvs
            // still holds gtest's own flags, which is why a marker is needed at all.
            if (after) writeConsole("[" + arg + "]\n");
            if (arg == "--orv-args") after = true;
        }
    } else if (mode == "wide") {
        // One character of the Latin range, one beyond U+FFFF, which takes a surrogate pair in
        // Windows' 16-bit wchar_t, and the euro sign. The narrow line that follows checks that
        // both kinds of output keep their order.
        writeConsoleWide(L"caf\u00e9 \U0001D11E \u20ac\r\n");
        writeConsole("narrow\n");
    }
    writeConsole("<<end>>\n");
}

TEST(Win32ChildProcess, ArgumentsArriveAsGiven) {
    // Each entry needs its own quoting. The one ending in a blank and a backslash must be quoted
    // for its blanks, so its last backslash has to be doubled, or it would escape the closing
    // quote and swallow what follows.
    const std::vector<std::string> tricky = {"plain",
                                             "two words",
                                             "",
                                             "quote\"inside",
                                             "trailing\\",
                                             "back\\\\slashes",
                                             "\\\"escaped\\\"",
                                             "ends with slash and blank \\",
                                             "tab\there"};
    std::vector<std::string> extra = {"--orv-args"};
    extra.insert(extra.end(), tricky.begin(), tricky.end());
    auto child = startHelper("echo", extra);
    ASSERT_NE(child, nullptr);
    std::vector<std::string> expected;
    // The empty argument becomes "[]", which tells an argument that arrived empty from one that
    // got lost.
    for (const std::string& arg : tricky) expected.push_back("[" + arg + "]");
    EXPECT_EQ(helperLines(*child), expected);
    int code = -1;
    // Reading stopped at the end marker while gtest still prints its summary, so the exit may come
    // a little later and is waited for.
    EXPECT_TRUE(child->waitExit(10000, &code));
    EXPECT_EQ(code, 0);
}

TEST(Win32ChildProcess, WideConsoleTextLeavesThroughAPipeAsUtf8) {
    auto child = startHelper("wide", {});
    ASSERT_NE(child, nullptr);
    // U+1D11E must arrive as one four-byte sequence, f0 9d 84 9e; converting the two surrogates
    // one by one could not give that. The line end's \r is gone as well.
    const std::vector<std::string> expected = {"caf\xc3\xa9 \xf0\x9d\x84\x9e \xe2\x82\xac", "narrow"};
    EXPECT_EQ(helperLines(*child), expected);
}

// Under wine a test may start a program of the host system (the simulator built for Linux);
// wine hands such a child no pipes, so the backend bridges its input and output.
TEST(Win32ChildProcess, HostProgramsUnderWineGetInputOutputExitAndStop) {
    std::string error;
    // The "sh" after the script becomes $0 and the other three become $@. printf repeats its
    // format for each of them, giving three lines; then cat copies the input until it closes, and
    // the shell ends with 3.
    auto echo = ChildProcess::start("/bin/sh",
                                    {"-c", "printf '[%s]\\n' \"$@\"; cat; exit 3", "sh", "a b", "q\"x", "\\"}, &error);
    if (!echo) GTEST_SKIP() << "no host programs here (not under wine): " << error;
    EXPECT_NE(echo->id(), 0u);
    std::string line;
    for (const char* expected : {"[a b]", "[q\"x]", "[\\]"}) {
        ASSERT_TRUE(echo->readLine(&line, 5000));
        EXPECT_EQ(line, expected);
    }
    ASSERT_TRUE(echo->writeInput("through cat\n"));
    ASSERT_TRUE(echo->readLine(&line, 5000));
    EXPECT_EQ(line, "through cat");
    int code = -1;
    // A wait of 0 only asks, and must say no while the program runs.
    EXPECT_FALSE(echo->waitExit(0, &code)) << "cat still waits for input";
    // cat sees the end of its input, the shell goes on to exit 3, and the output closes with it.
    echo->closeInput();
    EXPECT_FALSE(echo->readLine(&line, 5000)) << "output ends with the program";
    ASSERT_TRUE(echo->waitExit(5000, &code));
    EXPECT_EQ(code, 3);

    // The input stays open, so only the stop request can end this cat.
    auto blocked = ChildProcess::start("/bin/cat", {}, &error);
    ASSERT_NE(blocked, nullptr) << error;
    blocked->requestStop();
    ASSERT_TRUE(blocked->waitExit(5000, &code));
    // 15 is SIGTERM, and shells report death by a signal as 128 plus its number, here 143.
    EXPECT_EQ(code, 128 + 15) << "stopped the way a POSIX parent would see it";
}

TEST(Win32ChildProcess, LinuxSimulatorCanBeDrivenWhenTheWineLegNamesIt) {
    const char* sim = std::getenv("ORV_SIM_PATH");
    if (sim == nullptr || *sim == '\0') GTEST_SKIP() << "ORV_SIM_PATH is not set";
    std::string error;
    // Port 0 lets the system choose, so only the text before the port number can be compared
    // below.
    auto child = ChildProcess::start(sim, {"--port", "0"}, &error);
    ASSERT_NE(child, nullptr) << error;
    std::string line;
    ASSERT_TRUE(child->readLine(&line, 10000));
    EXPECT_EQ(line.rfind("listening 127.0.0.1:", 0), 0u) << line;
    ASSERT_TRUE(child->writeInput("quit\n"));
    int code = -1;
    ASSERT_TRUE(child->waitExit(10000, &code));
    EXPECT_EQ(code, 0);
}

// Winsock's shutdown ends no call that is already blocked, and refuses listeners.
TEST(Win32Sockets, ShutdownWakesBlockedListenersAndDatagramSockets) {
    ASSERT_EQ(socketStartup(), 0);
    struct Case {
        const char* what;
        SocketType type;
        bool listen;
        int32_t laterError;  // what a call made after the shutdown reports
    };
    // Both blocked calls end with the same error, but later calls differ: the listener goes on
    // reporting an interrupted call, the datagram socket a shut down one.
    const Case cases[] = {{"listener", SocketType::Stream, true, kWsaEIntr},
                          {"unconnected UDP", SocketType::Datagram, false, kWsaEShutdown}};
    for (const Case& c : cases) {
        SocketHandle s = createSocket(AddressFamily::IPv4, c.type);
        ASSERT_NE(s, kInvalidSocket) << c.what;
        ASSERT_EQ(bindSocket(s, SocketAddress::ipv4(0x7F000001, 0)), 0) << c.what;
        if (c.listen) {
            ASSERT_EQ(listenSocket(s, 4), 0);
        }
        std::atomic<int32_t> error{0};
        std::thread blocked([&] {
            char buffer[16];
            bool failed = c.listen ? acceptSocket(s, nullptr) == kInvalidSocket
                                   : recvFromSocket(s, buffer, sizeof buffer, nullptr) == kSocketError;
            // Winsock keeps the last error per thread, so it must be read on this one. -1 marks a
            // call that succeeded against expectation.
            error = failed ? lastSocketError() : -1;
        });
        sleepMs(100);  // let it block; a call that comes too late is the second check
        EXPECT_EQ(shutdownSocket(s, ShutdownHow::Both), 0) << c.what;
        // A shutdown that woke nobody would leave the test hanging here.
        blocked.join();
        EXPECT_EQ(error.load(), kWsaEIntr) << c.what;
        char buffer[16];
        if (c.listen) {
            EXPECT_EQ(acceptSocket(s, nullptr), kInvalidSocket) << c.what;
        } else {
            EXPECT_EQ(recvFromSocket(s, buffer, sizeof buffer, nullptr), kSocketError) << c.what;
        }
        EXPECT_EQ(lastSocketError(), c.laterError) << c.what << ": a later call fails at once";
        EXPECT_EQ(closeSocket(s), 0);
    }
    socketCleanup();
}

TEST(Win32Threads, ExitCode259IsAnExitCodeNotStillRunning) {
    // 259 is STILL_ACTIVE, the value Windows itself gives as the exit code of a running thread, so
    // the number alone cannot tell whether the thread has ended. Starting suspended makes sure
    // that the first query meets a living thread.
    Handle thread = createSuspendedThread([](void*) -> uint32_t { return 259; }, nullptr, nullptr);
    ASSERT_NE(thread, nullptr);
    uint32_t code = 0;
    EXPECT_FALSE(getThreadExitCode(thread, &code));
    resumeThread(thread);
    ASSERT_EQ(waitOne(thread, 5000), kWaitObject0);
    EXPECT_TRUE(getThreadExitCode(thread, &code));
    EXPECT_EQ(code, 259u);
    // Naming returns normally whether or not a debugger listens, for any thread id.
    nameThreadForDebugger(currentThreadId(), "Win32Threads");
    // 0xFFFFFFFF is the debugger convention for the calling thread.
    nameThreadForDebugger(0xFFFFFFFFu, "self");
    nameThreadForDebugger(12345, "not a thread of ours");
    closeHandle(thread);
}

TEST(Win32Waits, TheSameHandleTwiceIsRefusedWithoutConsuming) {
    // Auto-reset and signalled from the start: a wait that succeeds resets it, so the second wait
    // shows that the refused one took nothing.
    Handle event = createEvent(false, true);
    Handle twice[] = {event, event};
    EXPECT_EQ(waitAny(2, twice, 0), kWaitFailed);
    EXPECT_EQ(waitOne(event, 0), kWaitObject0) << "still signalled";
    closeHandle(event);
}

TEST(Win32Serial, OpenErrorsAreWin32Codes) {
    uint32_t error = 0;
    EXPECT_EQ(openSerialDevice(L"COM250", &error), nullptr);
    EXPECT_EQ(error, serialError::kFileNotFound);
    // A character device that is no COM port, and a plain file.
    EXPECT_EQ(openSerialDevice(L"NUL", &error), nullptr);
    EXPECT_EQ(error, serialError::kInvalidFunction);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orv-win32-serial-test.txt";
    // The temporary stream closes at the end of the statement, so the file is no longer open for
    // writing when it is tried as a device.
    std::ofstream(file) << "not a device";
    EXPECT_EQ(openSerialDevice(file.wstring(), &error), nullptr);
    EXPECT_EQ(error, serialError::kInvalidFunction);
    std::filesystem::remove(file);
    EXPECT_EQ(openSerialDevice(L"", &error), nullptr);
    EXPECT_EQ(error, serialError::kInvalidName);
    // Starts non-empty, so that the check below sees the path being cleared.
    std::wstring path = L"unchanged";
    EXPECT_EQ(openPseudoTerminalForTesting(&path), nullptr);
    EXPECT_TRUE(path.empty());
}

#endif  // _WIN32
