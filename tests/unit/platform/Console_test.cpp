// Console output: every channel reaches the observer as UTF-8, also from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"

using namespace platform;

namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::pair<OutputChannel, std::string>> lines;
};

}  // namespace

TEST(Console, ObserverSeesEveryChannelAsUtf8) {
    Captured captured;
    setOutputObserver([&](OutputChannel channel, const std::string& text) {
        std::lock_guard<std::mutex> lock(captured.mutex);
        captured.lines.emplace_back(channel, text);
    });
    writeConsole("00000012 narrow\n");
    writeConsoleWide(L"wide \u00e9\u20ac\U0001F600\r\n");
    writeDebugger(L"debugger\n");
    setOutputObserver({});
    writeConsole("not observed\n");

    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(captured.lines[0].first, OutputChannel::Console);
    EXPECT_EQ(captured.lines[0].second, "00000012 narrow\n");
    EXPECT_EQ(captured.lines[1].first, OutputChannel::ConsoleWide);
    EXPECT_EQ(captured.lines[1].second, "wide \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n");
    EXPECT_EQ(captured.lines[2].first, OutputChannel::Debugger);
    EXPECT_EQ(captured.lines[2].second, "debugger\n");
}

TEST(Console, ConcurrentWritersAndObserverChanges) {
    std::atomic<int> seen{0};
    setOutputObserver([&](OutputChannel, const std::string&) { ++seen; });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < 50; ++i) writeDebugger(L"");
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(seen.load(), 200);
    // Swapping the observer while writers run must be safe; after the swap returns the old
    // one is never called again.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) writeDebugger(L"");
    });
    for (int i = 0; i < 50; ++i) setOutputObserver([&](OutputChannel, const std::string&) { ++seen; });
    setOutputObserver({});
    const int afterReset = seen.load();
    stop = true;
    writer.join();
    EXPECT_EQ(seen.load(), afterReset);
}

TEST(Console, TextConversionRoundTrips) {
    const std::wstring samples[] = {L"", L"plain", L"\u00fc\u00df", L"\u20ac\uFFFD", L"\U0001F600\U00010348"};
    for (const std::wstring& s : samples) EXPECT_EQ(utf8ToWide(wideToUtf8(s)), s);
    // Broken UTF-8 becomes replacement characters, never dropped or read past the end.
    EXPECT_EQ(utf8ToWide("a\xC3"), L"a\uFFFD");
    EXPECT_EQ(utf8ToWide("\xFF"
                         "b"),
              L"\uFFFDb");
    EXPECT_EQ(utf8ToWide("\xE2\x82"
                         "c"),
              L"\uFFFD\uFFFD"
              L"c");
    // Overlong, surrogate and out-of-range forms decode to one replacement each.
    EXPECT_EQ(utf8ToWide("\xC0\xAF"), L"\uFFFD");
    EXPECT_EQ(utf8ToWide("\xE0\x80\xAF"), L"\uFFFD");
    EXPECT_EQ(utf8ToWide("\xED\xA0\x80"), L"\uFFFD");
    EXPECT_EQ(utf8ToWide("\xF4\x90\x80\x80"), L"\uFFFD");
}
