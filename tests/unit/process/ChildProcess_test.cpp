// Lines of a child's output: line ends, a last line without one, and a partial line that
// is still being written when a read times out.
#include "process/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"

using process::ChildProcess;

namespace {

// The system shell; on Windows that exists only under wine, where the backend bridges a
// host program's pipes.
std::unique_ptr<ChildProcess> startShell(const std::string& script, std::string* error) {
    return ChildProcess::start("/bin/sh", {"-c", script}, error);
}

TEST(ChildProcess, ReadLineReturnsEveryLineUpToTheEndOfOutput) {
    struct Case {
        const char* output;  // printf format
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"first\\nlast", {"first", "last"}},
        {"only", {"only"}},
        {"crlf\\r\\n", {"crlf"}},
        {"x\\n\\n", {"x", ""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string error;
        auto child = startShell(std::string("printf '") + c.output + "'", &error);
        if (!child) GTEST_SKIP() << "no /bin/sh here: " << error;
        std::vector<std::string> lines;
        std::string line;
        while (child->readLine(&line, 5000)) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        int code = -1;
        EXPECT_TRUE(child->waitExit(5000, &code));
        EXPECT_EQ(code, 0);
    }
}

TEST(ChildProcess, PartialLineWaitsForItsEndAcrossATimeOut) {
    std::string error;
    auto child = startShell("printf 'part'; read x; printf 'ial\\nnext'; read x", &error);
    if (!child) GTEST_SKIP() << "no /bin/sh here: " << error;
    std::string line = "untouched";
    EXPECT_FALSE(child->readLine(&line, 100));
    EXPECT_EQ(line, "untouched");
    ASSERT_TRUE(child->writeInput("\n"));
    ASSERT_TRUE(child->readLine(&line, 5000));
    EXPECT_EQ(line, "partial");
    // "next" has no line end yet and the output is still open: not a line.
    EXPECT_FALSE(child->readLine(&line, 100));
    child->closeInput();
    ASSERT_TRUE(child->readLine(&line, 5000));
    EXPECT_EQ(line, "next");
    EXPECT_FALSE(child->readLine(&line, 5000));
}

// Leaves copies of the handles in the stack below the caller, where a later call that
// reads its locals uninitialised finds them.
[[gnu::noinline]] platform::Handle fillStackWith(const std::vector<platform::Handle>& handles) {
    constexpr size_t kSlots = 16384;
    volatile platform::Handle area[kSlots];
    for (size_t i = 0; i < kSlots; ++i) area[i] = handles[i % handles.size()];
    return area[kSlots - 1];
}

TEST(ChildProcess, StartingAChildClosesNoneOfTheCallersHandles) {
    // Under wine a host program comes back with process and thread handles that are only
    // what wine's stack held; a start that closed them closed handles of its caller.
    std::vector<std::unique_ptr<platform::Event>> events;
    std::vector<platform::Handle> handles;
    for (int i = 0; i < 64; ++i) {
        events.push_back(std::make_unique<platform::Event>(platform::EventReset::Manual, false));
        handles.push_back(events.back()->handle());
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        (void)fillStackWith(handles);
        std::string error;
        auto child = startShell("exit 0", &error);
        if (!child) GTEST_SKIP() << "no /bin/sh here: " << error;
        int code = -1;
        EXPECT_TRUE(child->waitExit(5000, &code));
        for (size_t i = 0; i < events.size(); ++i)
            ASSERT_EQ(events[i]->Wait(0), platform::kWaitTimeout) << "event " << i << " was closed";
    }
}

}  // namespace
