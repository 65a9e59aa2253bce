// The environment value that chooses where console lines go.
#include <gtest/gtest.h>

#include "platform/Console.h"

using platform::ConsoleTarget;

// Each text goes through consoleTargetFromText. Null, empty and unknown text fall back to Stdout.
// Letter case is ignored, but the whole text must match, so "of" and "stderr " with its trailing
// space both give Stdout.
TEST(ConsoleTarget, ValuesAndFallback) {
    const struct {
        const char* value;
        ConsoleTarget target;
    } cases[] = {
        {nullptr, ConsoleTarget::Stdout},  {"", ConsoleTarget::Stdout},       {"stdout", ConsoleTarget::Stdout},
        {"stderr", ConsoleTarget::Stderr}, {"STDERR", ConsoleTarget::Stderr}, {"off", ConsoleTarget::Off},
        {"Off", ConsoleTarget::Off},       {"of", ConsoleTarget::Stdout},     {"stderr ", ConsoleTarget::Stdout},
        {"null", ConsoleTarget::Stdout},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::consoleTargetFromText(c.value), c.target) << (c.value ? c.value : "(null)");
}
