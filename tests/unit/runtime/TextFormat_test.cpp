#include "runtime/TextFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "ChannelLines.h"

using runtime::FormatNarrow;
using runtime::FormatWide;

TEST(TextFormat, IntegersFlagsWidthPrecision) {
    struct Case {
        std::string got;
        const char* want;
    };
    // A sign counts towards the width, so -42 in %05d gives -0042. A star takes its number from
    // the argument before the value: 4 and 1 give a 1 padded to four places. Zero with precision 0
    // prints nothing.
    const Case cases[] = {
        {FormatNarrow("%d|%i|%u", -5, 42, 7u), "-5|42|7"},
        {FormatNarrow("[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]"},
        {FormatNarrow("[%+d][% d][%+d]", 3, 3, -3), "[+3][ 3][-3]"},
        {FormatNarrow("[%.3d][%8.3d][%.0d]", 7, -7, 0), "[007][    -007][]"},
        {FormatNarrow("[%x][%X][%#x][%#X][%#x]", 255, 255, 255, 255, 0), "[ff][FF][0xff][0XFF][0]"},
        {FormatNarrow("[%o][%#o][%#o]", 8, 8, 0), "[10][010][0]"},
        {FormatNarrow("[%08x][%#010x]", 0xBEEFu, 0xBEEFu), "[0000beef][0x0000beef]"},
        {FormatNarrow("[%*d][%-*d][%.*d]", 4, 1, 3, 2, 3, 5), "[   1][2  ][005]"},
        // The odd format of the thread reports: hex, then the literal "08x".
        {FormatNarrow("%0x08x", 0x1a2bu), "1a2b08x"},
        {FormatNarrow("%%|%c|%5s|%-5s|%.2s", 'A', "ab", "ab", "abcdef"), "%|A|   ab|ab   |ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextFormat, LengthModifiersHaveWindowsSizes) {
    // Without a modifier and with l: 32 bits, even for 64-bit arguments (long on Linux).
    EXPECT_EQ(FormatNarrow("%d", int64_t{0x1FFFFFFFF}), "-1");
    // Only the low 32 bits count: all ones read as -1 when signed and as 4294967295 when unsigned.
    EXPECT_EQ(FormatNarrow("%ld %lu", long{-1}, long{-1}), "-1 4294967295");
    EXPECT_EQ(FormatNarrow("%u", -1), "4294967295");
    EXPECT_EQ(FormatNarrow("%x", int64_t{-1}), "ffffffff");
    // 0x18000 is cut to 16 bits, 0x8000, which is -32768 signed and 32768 unsigned; 0x1ff is cut
    // to 8 bits.
    EXPECT_EQ(FormatNarrow("%hd %hu %hhx", 0x18000, 0x18000, 0x1ff), "-32768 32768 ff");
    EXPECT_EQ(FormatNarrow("%lld %llx", INT64_MIN, uint64_t{0xFFFFFFFFFFFFFFFF}),
              "-9223372036854775808 ffffffffffffffff");
    // z is as wide as size_t: 64 bits on 64-bit targets, 32 on 32-bit ones.
    EXPECT_EQ(FormatNarrow("%zu", SIZE_MAX), std::to_string(SIZE_MAX));
    EXPECT_EQ(FormatNarrow("%I64d", int64_t{1} << 40), "1099511627776");
    // A tick count above 2^31 prints as a negative %d, as on Windows.
    EXPECT_EQ(FormatNarrow("%08d", 0xFFFFFFFFu), "-0000001");
}

TEST(TextFormat, StringConversionsFollowWindowsMeaning) {
    const std::string narrow = "narrow";
    const std::wstring wide = L"wide";
    // %s takes text of the format's own width and %S text of the other one, so the two swap
    // meaning between the narrow and the wide function.
    EXPECT_EQ(FormatWide(L"%s/%S", L"w", "n"), L"w/n");
    EXPECT_EQ(FormatNarrow("%s/%S", "n", L"w"), "n/w");
    EXPECT_EQ(FormatWide(L"%S(%s)", narrow, wide), L"narrow(wide)");
    // h forces narrow and l forces wide, whatever the format's own width is.
    EXPECT_EQ(FormatWide(L"%hs|%ls|%c|%C", "h", L"l", L'x', 'y'), L"h|l|x|y");
    EXPECT_EQ(FormatNarrow("%c|%C", 'x', L'y'), "x|y");
    // Non-ASCII text crosses widths as UTF-8.
    EXPECT_EQ(FormatWide(L"%S", "\xC3\xA9t\xC3\xA9"), L"\u00e9t\u00e9");
    EXPECT_EQ(FormatNarrow("%S", L"\u00e9"), "\xC3\xA9");
    const char* none = nullptr;
    EXPECT_EQ(FormatWide(L"[%s][%S]", static_cast<const wchar_t*>(nullptr), none), L"[(null)][(null)]");
}

TEST(TextFormat, MissingBadAndUnknownAreHarmless) {
    // A missing argument prints as 0 or as (null).
    EXPECT_EQ(FormatNarrow("%d %s %x"), "0 (null) 0");
    EXPECT_EQ(FormatNarrow("%d", 1, 2, 3), "1");
    // %n and unknown conversions are copied as they stand and write nothing.
    EXPECT_EQ(FormatNarrow("a%n%qb%", 1), "a%n%qb%");
    EXPECT_EQ(FormatNarrow("end %08"), "end %08");
    // A number given to %s yields empty text; it is not taken for an address.
    EXPECT_EQ(FormatNarrow("%s", 12), "");
    // 2.25 lies exactly between two results and is rounded to the even digit, 2.2.
    EXPECT_EQ(FormatNarrow("%.2f|%5.1f|%g", 3.14159, 2.25, 0.5), "3.14|  2.2|0.5");
}

TEST(TextFormat, PointersAndHandles) {
    const void* p = reinterpret_cast<const void*>(uintptr_t{0xABCDEF});
    // Two digits per pointer byte, less the six of ABCDEF: ten zeros with 64-bit pointers, two
    // with 32-bit ones.
    std::string want(sizeof(void*) * 2 - 6, '0');
    EXPECT_EQ(FormatNarrow("%p", p), want + "ABCDEF");
    // A handle printed with %08x shows its low 32 bits.
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(FormatWide(L"0x%08x", handle), L"0x00001234");
}

// Each line is written once, whole, on the channel its format's width chooses, with the
// bytes its format says: the line end is the caller's, a text argument is never read as a
// format, and the tick count goes in front only when asked for.
TEST(TextFormat, ConsoleLineWritesOneWholeLine) {
    using platform::OutputChannel;
    struct Case {
        const char* name;
        void (*write)();
        OutputChannel channel;
        bool ticked;
        std::string want;  // after the tick count and its space
    };
    const Case cases[] = {
        {"narrow, its own line end", [] { runtime::ConsoleLine("%s: key (0x%08x) in map\n", "A::B", 0x1c0005u); },
         OutputChannel::Console, false, "A::B: key (0x001c0005) in map\n"},
        {"narrow, no line end", [] { runtime::ConsoleLine("Error setsockopt"); }, OutputChannel::Console, false,
         "Error setsockopt"},
        {"narrow text with a percent sign", [] { runtime::ConsoleLine("%s%s\n", "socket: ", "100% gone %d"); },
         OutputChannel::Console, false, "socket: 100% gone %d\n"},
        {"wide, narrow argument",
         [] { runtime::ConsoleLine(L"%S, 0x%08x, Already active!\r\n", "L::Activate", 0xABu); },
         OutputChannel::ConsoleWide, false, "L::Activate, 0x000000ab, Already active!\r\n"},
        {"wide, wide argument, not ASCII", [] { runtime::ConsoleLine(L"%s \u00e9t\u00e9\r\n", L"R\u00e9gion"); },
         OutputChannel::ConsoleWide, false,
         "R\xc3\xa9"
         "gion \xc3\xa9"
         "t\xc3\xa9\r\n"},
        {"narrow with the tick count", [] { runtime::ConsoleLine(runtime::kWithTickCount, "%s\n", "A::B, detail"); },
         OutputChannel::Console, true, "A::B, detail\n"},
        {"wide with the tick count", [] { runtime::ConsoleLine(runtime::kWithTickCount, L"%S: aborted\r\n", "A::W"); },
         OutputChannel::ConsoleWide, true, "A::W: aborted\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::OutputCapture capture;
        c.write();
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].channel, c.channel);
        const std::string& line = lines[0].text;
        if (!c.ticked) {
            EXPECT_EQ(line, c.want);
            continue;
        }
        ASSERT_TRUE(line.ends_with(" " + c.want)) << line;
        const std::string tick = line.substr(0, line.size() - c.want.size() - 1);
        EXPECT_GE(tick.size(), 8u);
        EXPECT_EQ(tick.find_first_not_of("0123456789-"), std::string::npos) << tick;
    }
}

TEST(TextFormat, DebuggerLinesAreCut) {
    testsupport::OutputCapture capture;
    runtime::DebuggerWide(L"%s", std::wstring(2000, L'x'));
    auto debug = ChannelLines(capture, platform::OutputChannel::Debugger);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], std::string(1023, 'x'));
}
