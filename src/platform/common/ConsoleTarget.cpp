/*
 * Picks the console target by matching a lower-cased copy of the text whole.
 */
#include <cctype>
#include <string>

#include "platform/Console.h"

namespace platform {

ConsoleTarget consoleTargetFromText(const char* value) {
    if (value == nullptr) return ConsoleTarget::Stdout;
    std::string text(value);
    // Without the unsigned cast, a negative char would be undefined behaviour in tolower.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "stderr") return ConsoleTarget::Stderr;
    if (text == "off") return ConsoleTarget::Off;
    return ConsoleTarget::Stdout;
}

}  // namespace platform
