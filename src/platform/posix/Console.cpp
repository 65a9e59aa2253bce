// Console output on POSIX. stdout stays byte-oriented: wide text goes out as UTF-8
// through the same narrow writes (a stdio stream cannot mix orientations).
#include <atomic>
#include <cstdio>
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

void write(std::FILE* stream, OutputChannel channel, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
    if (g_observing.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(g_observerMutex);
        if (g_observer) g_observer(channel, std::string(utf8));
    }
}

}  // namespace

void writeConsole(std::string_view text) {
    write(stdout, OutputChannel::Console, text);
}

void writeConsoleWide(std::wstring_view text) {
    write(stdout, OutputChannel::ConsoleWide, wideToUtf8(text));
}

void writeDebugger(std::wstring_view text) {
    write(stderr, OutputChannel::Debugger, wideToUtf8(text));
}

void setOutputObserver(OutputObserver observer) {
    std::lock_guard<std::recursive_mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
    g_observing.store(static_cast<bool>(g_observer), std::memory_order_release);
}

}  // namespace platform
