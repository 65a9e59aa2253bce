#pragma once
// Console and debugger output. Text is written as given (callers put in their own line
// ends). Wide text is converted to UTF-8 on platforms whose console is narrow.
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

std::string wideToUtf8(std::wstring_view text);
std::wstring utf8ToWide(std::string_view text);

}  // namespace platform
