#include "platform/ChildProcess.h"

#include <mutex>

#include "platform/Console.h"
#include "platform/Handle.h"
#include "platform/win32/WinApi.h"

namespace platform {

struct ChildProcess::State {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // our end of the child's standard input
    HANDLE output = nullptr;  // our end of the child's standard output
    DWORD id = 0;
    std::string buffered;
    bool exited = false;
    int exitCode = 0;
};

namespace {

// What a POSIX child stopped by SIGTERM reports, so callers see one value for "stopped".
constexpr UINT kStoppedExitCode = 128 + 15;

void closeHandleOnce(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result;
    if (length != 0 && text != nullptr) result = wideToUtf8(std::wstring_view(text, length));
    if (text != nullptr) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    if (result.empty()) result = "error " + std::to_string(code);
    return result;
}

// One argument as the C runtime's command-line parser will read it back: quotes around
// anything with blanks or quotes, backslashes doubled only where they precede a quote.
void appendArgument(std::wstring& commandLine, const std::wstring& argument) {
    commandLine += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            commandLine.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            commandLine.append(backslashes * 2 + 1, L'\\');
        } else {
            commandLine.append(backslashes, L'\\');
        }
        commandLine += argument[i];
    }
    commandLine += L'"';
}

// Inheritable handles exist only while a child is being made; starting children one at a
// time keeps one child's pipe ends out of another (where the handle list is not honoured).
std::mutex& startLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string* error) {
    auto failWith = [error](const std::string& text) {
        if (error != nullptr) *error = text;
        return nullptr;
    };
    std::wstring application = utf8ToWide(program);
    // The program name is quoted whole: the parser takes the first argument up to the
    // closing quote, without escapes.
    std::wstring commandLine = L"\"" + application + L"\"";
    for (const std::string& argument : arguments) appendArgument(commandLine, utf8ToWide(argument));

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->m_state = std::make_unique<State>();
    State& state = *child->m_state;

    std::lock_guard<std::mutex> guard(startLock());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE childError = nullptr;
    auto closeChildEnds = [&] {
        closeHandleOnce(childInput);
        closeHandleOnce(childOutput);
        closeHandleOnce(childError);
    };
    if (CreatePipe(&childInput, &state.input, &inheritable, 0) == FALSE) return failWith(systemErrorText(GetLastError()));
    if (CreatePipe(&state.output, &childOutput, &inheritable, 0) == FALSE) {
        DWORD code = GetLastError();
        closeChildEnds();
        return failWith(systemErrorText(code));
    }
    SetHandleInformation(state.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(state.output, HANDLE_FLAG_INHERIT, 0);
    HANDLE ourError = GetStdHandle(STD_ERROR_HANDLE);
    if (ourError != nullptr && ourError != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), ourError, GetCurrentProcess(), &childError, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    }

    // Only these handles go to the child, not every inheritable one of the process.
    HANDLE inherited[3] = {childInput, childOutput, childError};
    SIZE_T inheritedCount = childError != nullptr ? 3 : 2;
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::string attributeStorage(attributeSize, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    bool haveAttributes = attributeSize != 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                          UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    inheritedCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput;
    startup.StartupInfo.hStdOutput = childOutput;
    startup.StartupInfo.hStdError = childError;
    startup.lpAttributeList = haveAttributes ? attributes : nullptr;
    PROCESS_INFORMATION info{};
    BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  haveAttributes ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                                  &startup.StartupInfo, &info);
    DWORD code = GetLastError();
    if (haveAttributes) DeleteProcThreadAttributeList(attributes);
    closeChildEnds();
    if (created == FALSE) return failWith(program + ": " + systemErrorText(code));
    CloseHandle(info.hThread);
    if (info.hProcess == nullptr) {
        // wine starts a non-Windows program without a process to wait on or stop.
        return failWith(program + ": started without a process handle (not a Windows program?)");
    }
    state.process = info.hProcess;
    state.id = info.dwProcessId;
    return child;
}

ChildProcess::~ChildProcess() {
    if (!m_state) return;
    closeInput();
    int code = 0;
    if (!waitExit(0, &code)) {
        requestStop();
        if (!waitExit(2000, &code)) {
            TerminateProcess(m_state->process, kStoppedExitCode);
            waitExit(kInfinite, &code);
        }
    }
    closeHandleOnce(m_state->output);
    closeHandleOnce(m_state->process);
}

bool ChildProcess::writeInput(std::string_view text) {
    while (!text.empty()) {
        if (m_state->input == nullptr) return false;
        DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (WriteFile(m_state->input, text.data(), chunk, &written, nullptr) == FALSE) return false;
        text.remove_prefix(written);
    }
    return true;
}

void ChildProcess::closeInput() {
    closeHandleOnce(m_state->input);
}

bool ChildProcess::readLine(std::string* line, uint32_t timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    DWORD pause = 1;
    for (;;) {
        size_t end = m_state->buffered.find('\n');
        if (end != std::string::npos) {
            std::string text = m_state->buffered.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            m_state->buffered.erase(0, end + 1);
            if (line != nullptr) *line = text;
            return true;
        }
        if (m_state->output == nullptr) {
            // The output has ended: a last line without a line end still counts.
            if (m_state->buffered.empty()) return false;
            if (line != nullptr) *line = m_state->buffered;
            m_state->buffered.clear();
            return true;
        }
        // Anonymous pipes have no overlapped reads, so a time-out means looking before
        // reading: a read of what is there never blocks.
        DWORD available = 0;
        if (PeekNamedPipe(m_state->output, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
            closeHandleOnce(m_state->output);  // broken pipe: the child closed its end
            continue;
        }
        if (available == 0) {
            if (timeoutMs != kInfinite && GetTickCount64() >= deadline) return false;
            Sleep(pause);
            if (pause < 10) ++pause;
            continue;
        }
        pause = 1;
        char chunk[4096];
        DWORD got = 0;
        DWORD want = available < sizeof chunk ? available : static_cast<DWORD>(sizeof chunk);
        if (ReadFile(m_state->output, chunk, want, &got, nullptr) == FALSE || got == 0) {
            closeHandleOnce(m_state->output);
            continue;
        }
        m_state->buffered.append(chunk, got);
    }
}

void ChildProcess::requestStop() {
    // Windows has no polite request to a console child that does not share our console
    // group; the child ends at once.
    if (!m_state->exited) TerminateProcess(m_state->process, kStoppedExitCode);
}

bool ChildProcess::waitExit(uint32_t timeoutMs, int* exitCode) {
    if (!m_state->exited) {
        if (WaitForSingleObject(m_state->process, timeoutMs) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        GetExitCodeProcess(m_state->process, &code);
        m_state->exited = true;
        m_state->exitCode = static_cast<int>(code);
    }
    if (exitCode != nullptr) *exitCode = m_state->exitCode;
    return true;
}

uint32_t ChildProcess::id() const {
    return m_state->id;
}

}  // namespace platform
