#include "platform/Console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/win32/WinApi.h"

namespace platform {
namespace {

// The console lock keeps lines of different threads from interleaving. The observer lock
// is recursive so an observer may itself write, and is held while the observer runs so
// that once setOutputObserver returns no call into the old observer is in progress.
// Neither is ever destroyed: warnings may still come while static objects are torn down.
std::mutex& consoleLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::recursive_mutex& observerLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

OutputObserver& observerSlot() {
    static auto* observer = new OutputObserver;
    return *observer;
}

std::atomic<bool> g_observing{false};

void notify(OutputChannel channel, std::string_view utf8Text) {
    if (!g_observing.load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> guard(observerLock());
    if (observerSlot()) observerSlot()(channel, std::string(utf8Text));
}

bool isConsole(HANDLE output) {
    DWORD mode = 0;
    return GetConsoleMode(output, &mode) != FALSE;
}

void writeBytes(HANDLE output, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (WriteFile(output, bytes.data(), chunk, &written, nullptr) == FALSE || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void writeWideToConsole(HANDLE output, std::wstring_view text) {
    while (!text.empty()) {
        // Old consoles refuse very large writes; keep chunks small and never split a
        // surrogate pair.
        size_t chunk = text.size() > 8192 ? 8192 : text.size();
        if (chunk < text.size() && text[chunk - 1] >= 0xD800 && text[chunk - 1] <= 0xDBFF) --chunk;
        DWORD written = 0;
        if (WriteConsoleW(output, text.data(), static_cast<DWORD>(chunk), &written, nullptr) == FALSE || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

// A real console takes UTF-16; a pipe or file gets UTF-8 bytes, as on the other platforms.
void writeOut(std::string_view utf8Text, std::wstring_view wideText, bool haveWide) {
    const ConsoleTarget target = consoleTarget();
    if (target == ConsoleTarget::Off) return;
    const bool toStderr = target == ConsoleTarget::Stderr;
    HANDLE output = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    std::lock_guard<std::mutex> guard(consoleLock());
    // Whatever the C runtime still buffers for the stream (printf of a host or tool) goes first.
    std::fflush(toStderr ? stderr : stdout);
    if (isConsole(output)) {
        if (haveWide) {
            writeWideToConsole(output, wideText);
        } else {
            writeWideToConsole(output, utf8ToWide(utf8Text));
        }
    } else {
        writeBytes(output, utf8Text);
    }
}

}  // namespace

// GetEnvironmentVariableW sees what the host set through the Win32 API too, which the C
// runtime's copy of the environment may not.
ConsoleTarget consoleTarget() {
    static const ConsoleTarget target = [] {
        wchar_t value[16] = {};
        const DWORD n = GetEnvironmentVariableW(L"ORVCLIENT_CONSOLE", value, 16);
        if (n == 0 || n >= 16) return ConsoleTarget::Stdout;
        return consoleTargetFromText(wideToUtf8(std::wstring_view(value, n)).c_str());
    }();
    return target;
}

void writeConsole(std::string_view text) {
    writeOut(text, std::wstring_view(), false);
    notify(OutputChannel::Console, text);
}

void writeConsoleWide(std::wstring_view text) {
    std::string utf8 = wideToUtf8(text);
    writeOut(utf8, text, true);
    notify(OutputChannel::ConsoleWide, utf8);
}

void writeDebugger(std::wstring_view text) {
    std::wstring terminated(text);  // OutputDebugStringW wants a terminated string
    OutputDebugStringW(terminated.c_str());
    notify(OutputChannel::Debugger, wideToUtf8(text));
}

void setOutputObserver(OutputObserver observer) {
    std::lock_guard<std::recursive_mutex> guard(observerLock());
    observerSlot() = std::move(observer);
    g_observing.store(static_cast<bool>(observerSlot()), std::memory_order_release);
}

}  // namespace platform
