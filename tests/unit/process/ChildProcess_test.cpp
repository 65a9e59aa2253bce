// Lines of a child's output: line ends, a last line without one, and a partial line that
// is still being written when a read times out.
#include "process/ChildProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using process::ChildProcess;

namespace {

// The system shell; on Windows that exists only under wine, where the backend bridges a
// host program's pipes.
std::unique_ptr<ChildProcess> startShell(const std::string& script, std::string* error)
{
    return ChildProcess::start("/bin/sh", {"-c", script}, error);
}

TEST(ChildProcess, ReadLineReturnsEveryLineUpToTheEndOfOutput)
{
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
        if (!child)
            GTEST_SKIP() << "no /bin/sh here: " << error;
        std::vector<std::string> lines;
        std::string line;
        while (child->readLine(&line, 5000))
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        int code = -1;
        EXPECT_TRUE(child->waitExit(5000, &code));
        EXPECT_EQ(code, 0);
    }
}

TEST(ChildProcess, PartialLineWaitsForItsEndAcrossATimeOut)
{
    std::string error;
    auto child = startShell("printf 'part'; read x; printf 'ial\\nnext'; read x", &error);
    if (!child)
        GTEST_SKIP() << "no /bin/sh here: " << error;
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

}  // namespace
