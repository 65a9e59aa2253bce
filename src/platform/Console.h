#pragma once
// Console and debugger output. Text is written as given (callers put in their own line
// ends). Wide text is converted to UTF-8 on platforms whose console is narrow.
//
// Console lines go to standard output unless the host's environment says otherwise:
// ORVCLIENT_CONSOLE=stderr sends them to standard error, ORVCLIENT_CONSOLE=off drops them
// (and, on POSIX, the debugger lines that stand in for the debugger on stderr). The
// variable is read once, at the first line written; it is the only setting the library
// takes from the environment. Observers see every line whatever the setting.
#include <functional>
#include <string>
#include <string_view>

namespace platform {

void writeConsole(std::string_view text);
void writeConsoleWide(std::wstring_view text);
void writeDebugger(std::wstring_view text);

enum class OutputChannel { Console, ConsoleWide, Debugger };
// Tests observe every line written above (as UTF-8), in addition to the real output.
// Pass an empty function to stop observing.
using OutputObserver = std::function<void(OutputChannel channel, const std::string& utf8Text)>;
void setOutputObserver(OutputObserver observer);

enum class ConsoleTarget { Stdout, Stderr, Off };
inline constexpr const char* kConsoleVariable = "ORVCLIENT_CONSOLE";
// The value of the variable as a target: "stdout", "stderr" or "off" (any letter case);
// missing, empty or anything else keeps standard output.
ConsoleTarget consoleTargetFromText(const char* value);
// The target in force for this process (the variable read once).
ConsoleTarget consoleTarget();

std::string wideToUtf8(std::wstring_view text);
std::wstring utf8ToWide(std::string_view text);

}  // namespace platform
