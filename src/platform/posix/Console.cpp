// Console output on POSIX. stdout stays byte-oriented: wide text goes out as UTF-8
// through the same narrow writes (a stdio stream cannot mix orientations).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/Console.h"

namespace platform {
namespace {

// Recursive so an observer may itself write; held while the observer runs so that once
// setOutputObserver returns, no call into the old observer is still in progress.
std::recursive_mutex g_observerMutex;
OutputObserver g_observer;
std::atomic<bool> g_observing{false};

// Console lines follow the host's choice; debugger lines stay on stderr unless it is off.
std::FILE* streamFor(OutputChannel channel) {
    const ConsoleTarget target = consoleTarget();
    if (target == ConsoleTarget::Off) return nullptr;
    if (channel == OutputChannel::Debugger || target == ConsoleTarget::Stderr) return stderr;
    return stdout;
}

void write(OutputChannel channel, std::string_view utf8) {
    if (std::FILE* stream = streamFor(channel)) {
        std::fwrite(utf8.data(), 1, utf8.size(), stream);
        std::fflush(stream);
    }
    if (g_observing.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(g_observerMutex);
        if (g_observer) g_observer(channel, std::string(utf8));
    }
}

}  // namespace

ConsoleTarget consoleTarget() {
    static const ConsoleTarget target = consoleTargetFromText(std::getenv(kConsoleVariable));
    return target;
}

void writeConsole(std::string_view text) {
    write(OutputChannel::Console, text);
}

void writeConsoleWide(std::wstring_view text) {
    write(OutputChannel::ConsoleWide, wideToUtf8(text));
}

void writeDebugger(std::wstring_view text) {
    write(OutputChannel::Debugger, wideToUtf8(text));
}

void setOutputObserver(OutputObserver observer) {
    std::lock_guard<std::recursive_mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
    g_observing.store(static_cast<bool>(g_observer), std::memory_order_release);
}

}  // namespace platform
