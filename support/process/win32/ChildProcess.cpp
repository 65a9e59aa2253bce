#include "process/ChildProcess.h"

#include <cstdlib>
#include <mutex>
#include <random>

#include "platform/Console.h"
#include "platform/Handle.h"
#include "platform/win32/WinApi.h"

namespace process {

using platform::kInfinite;
using platform::utf8ToWide;
using platform::wideToUtf8;

namespace {

// A host (non-Windows) program run under wine: wine gives such a child neither our pipes
// nor a process handle, so a small bash wrapper connects back over loopback. io carries
// standard input and output; control carries "pid N" and "exit N" from the wrapper, and
// shutting down our sending side of it stops the program.
struct Bridge {
    bool active = false;
    SOCKET io = INVALID_SOCKET;
    SOCKET control = INVALID_SOCKET;
    bool winsockStarted = false;
    DWORD id = 0;
    std::string controlPending;
};

}  // namespace

struct ChildProcess::State {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // our end of the child's standard input
    HANDLE output = nullptr;  // our end of the child's standard output
    DWORD id = 0;
    std::string buffered;
    bool exited = false;
    int exitCode = 0;

    Bridge bridge;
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
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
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

// Under wine a program of the host system (an ELF file or a script) can be started, but
// only without handles; everything below exists for that case.
using WineDosName = WCHAR*(CDECL*)(const char*);
using WineUnixName = char*(CDECL*)(const WCHAR*);

bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isHostProgram(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char head[4] = {};
    DWORD got = 0;
    ReadFile(file, head, sizeof head, &got, nullptr);
    CloseHandle(file);
    return (got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
           (got >= 2 && head[0] == '#' && head[1] == '!');
}

std::string hostPathOf(const std::wstring& path) {
    auto toUnix = reinterpret_cast<WineUnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return std::string();
    char* name = toUnix(path.c_str());
    if (name == nullptr) return std::string();
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

std::wstring dosPathOf(const char* hostPath) {
    auto toDos = reinterpret_cast<WineDosName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr) return std::wstring();
    WCHAR* name = toDos(hostPath);
    if (name == nullptr) return std::wstring();
    std::wstring result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

std::string randomToken() {
    std::random_device device;
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) token += kDigits[device() & 15];
    return token;
}

bool sendAll(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        int chunk = bytes.size() > 0x10000 ? 0x10000 : static_cast<int>(bytes.size());
        int n = send(s, bytes.data(), chunk, 0);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// 1 readable, 0 time-out, -1 failure.
int waitReadable(SOCKET s, uint32_t timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    int rc = select(0, &readable, nullptr, nullptr, timeoutMs == kInfinite ? nullptr : &limit);
    return rc == SOCKET_ERROR ? -1 : (rc == 0 ? 0 : 1);
}

// Reads one line (without its end) from a short-line channel, byte by byte so that
// nothing after it is taken. pending keeps a part line across time-outs.
bool readShortLine(SOCKET s, uint32_t timeoutMs, std::string& pending, std::string* line) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (pending.size() < 200) {
        uint32_t wait = kInfinite;
        if (timeoutMs != kInfinite) {
            ULONGLONG now = GetTickCount64();
            wait = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
        }
        if (waitReadable(s, wait) != 1) return false;
        char c = 0;
        if (recv(s, &c, 1, 0) != 1) return false;
        if (c == '\n') {
            *line = pending;
            pending.clear();
            return true;
        }
        pending += c;
    }
    return false;
}

// The wrapper: connects twice to our port, names itself with the token, reads the
// arguments (a count, then each NUL-terminated) and runs the program with the first
// connection as its standard input and output. When our side of the second one closes,
// the program is stopped; its exit status goes back on the second one.
constexpr char kBridgeScript[] =
    "exec 3<>/dev/tcp/127.0.0.1/$1 4<>/dev/tcp/127.0.0.1/$1 || exit 127; "
    "printf '%s io\\n' $2 >&3; printf '%s control\\n' $2 >&4; "
    "read -r count <&4 || exit 127; args=(); "
    "for ((i = 0; i < count; ++i)); do IFS= read -r -d '' a <&4 || exit 127; args+=(\"$a\"); done; "
    "\"${args[@]}\" <&3 >&3 3>&- 4>&- & child=$!; exec 3>&-; "
    "printf 'pid %d\\n' $child >&4; "
    "( while IFS= read -r _ <&4; do :; done; kill $child 2>/dev/null ) & watcher=$!; "
    "wait $child; code=$?; printf 'exit %d\\n' $code >&4; kill $watcher 2>/dev/null; exit 0";

std::string startBridged(Bridge& state, const std::wstring& application, const std::vector<std::string>& arguments) {
    const std::string program = hostPathOf(application);
    const std::wstring bash = dosPathOf("/bin/bash");
    if (program.empty() || bash.empty()) return "cannot name the program or bash for the host system";

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "WSAStartup failed";
    state.winsockStarted = true;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return "no socket for the bridge";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(listener);
        return "no loopback port for the bridge";
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT, 0);
    const std::string token = randomToken();

    std::wstring commandLine = L"bash";
    appendArgument(commandLine, L"-c");
    appendArgument(commandLine, utf8ToWide(kBridgeScript));
    appendArgument(commandLine, L"bash");
    appendArgument(commandLine, std::to_wstring(ntohs(address.sin_port)));
    appendArgument(commandLine, utf8ToWide(token));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(bash.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info) == FALSE) {
        closesocket(listener);
        return "cannot start bash: " + systemErrorText(GetLastError());
    }
    // A host program gets no process or thread object, yet wine fills info's handles and
    // ids with whatever its own stack held: values that may name live handles of ours (a
    // socket, an event, winsock's per-thread event). They are not ours to close.

    // Only connections that bring the token are ours; anything else on the port is dropped.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (state.io == INVALID_SOCKET || state.control == INVALID_SOCKET) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline || waitReadable(listener, static_cast<uint32_t>(deadline - now)) != 1) break;
        SOCKET peer = accept(listener, nullptr, nullptr);
        if (peer == INVALID_SOCKET) continue;
        std::string pending, line;
        if (readShortLine(peer, 2000, pending, &line) && line == token + " io" && state.io == INVALID_SOCKET) {
            state.io = peer;
        } else if (line == token + " control" && state.control == INVALID_SOCKET) {
            state.control = peer;
        } else {
            closesocket(peer);
        }
    }
    closesocket(listener);
    if (state.io == INVALID_SOCKET || state.control == INVALID_SOCKET) return "the bridge did not connect back";

    std::string orders = std::to_string(arguments.size() + 1) + "\n" + program + '\0';
    for (const std::string& argument : arguments) orders += argument + '\0';
    if (!sendAll(state.control, orders)) return "the bridge went away";
    std::string line;
    if (!readShortLine(state.control, 10000, state.controlPending, &line) || line.rfind("pid ", 0) != 0)
        return "the program did not start";
    state.id = static_cast<DWORD>(std::strtoul(line.c_str() + 4, nullptr, 10));
    state.active = true;
    return std::string();
}

void closeSocketOnce(SOCKET& s) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
}

void releaseBridge(Bridge& state) {
    closeSocketOnce(state.io);
    closeSocketOnce(state.control);
    if (state.winsockStarted) WSACleanup();
    state.winsockStarted = false;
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

    if (runningUnderWine() && isHostProgram(application)) {
        std::string problem = startBridged(state.bridge, application, arguments);
        if (!problem.empty()) {
            releaseBridge(state.bridge);
            return failWith(program + ": " + problem);
        }
        state.id = state.bridge.id;
        return child;
    }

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
    if (CreatePipe(&childInput, &state.input, &inheritable, 0) == FALSE)
        return failWith(systemErrorText(GetLastError()));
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
        if (!waitExit(2000, &code) && !m_state->bridge.active) {
            TerminateProcess(m_state->process, kStoppedExitCode);
            waitExit(kInfinite, &code);
        }
    }
    closeHandleOnce(m_state->output);
    closeHandleOnce(m_state->process);
    releaseBridge(m_state->bridge);
}

bool ChildProcess::writeInput(std::string_view text) {
    if (m_state->bridge.active) return m_state->bridge.io != INVALID_SOCKET && sendAll(m_state->bridge.io, text);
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
    if (m_state->bridge.active) {
        if (m_state->bridge.io != INVALID_SOCKET) shutdown(m_state->bridge.io, SD_SEND);
        return;
    }
    closeHandleOnce(m_state->input);
}

bool ChildProcess::readLine(std::string* line, uint32_t timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    DWORD pause = 1;
    Bridge& bridge = m_state->bridge;
    for (;;) {
        size_t end = m_state->buffered.find('\n');
        if (end != std::string::npos) {
            std::string text = m_state->buffered.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            m_state->buffered.erase(0, end + 1);
            if (line != nullptr) *line = text;
            return true;
        }
        const bool ended = bridge.active ? bridge.io == INVALID_SOCKET : m_state->output == nullptr;
        if (ended) {
            // The output has ended: a last line without a line end still counts.
            if (m_state->buffered.empty()) return false;
            if (line != nullptr) *line = m_state->buffered;
            m_state->buffered.clear();
            return true;
        }
        char chunk[4096];
        if (bridge.active) {
            uint32_t wait = kInfinite;
            if (timeoutMs != kInfinite) {
                ULONGLONG now = GetTickCount64();
                if (now >= deadline) return false;
                wait = static_cast<uint32_t>(deadline - now);
            }
            int ready = waitReadable(bridge.io, wait);
            if (ready == 0) return false;
            int got = ready == 1 ? recv(bridge.io, chunk, sizeof chunk, 0) : -1;
            if (got <= 0) {
                closeSocketOnce(bridge.io);
                continue;
            }
            m_state->buffered.append(chunk, static_cast<size_t>(got));
            continue;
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
    if (m_state->exited) return;
    if (m_state->bridge.active) {
        // The wrapper stops the program (SIGTERM) when our side of the control line ends.
        if (m_state->bridge.control != INVALID_SOCKET) shutdown(m_state->bridge.control, SD_SEND);
        return;
    }
    // Windows has no polite request to a console child that does not share our console
    // group; the child ends at once.
    TerminateProcess(m_state->process, kStoppedExitCode);
}

bool ChildProcess::waitExit(uint32_t timeoutMs, int* exitCode) {
    if (!m_state->exited && m_state->bridge.active) {
        Bridge& bridge = m_state->bridge;
        std::string line;
        if (bridge.control == INVALID_SOCKET || !readShortLine(bridge.control, timeoutMs, bridge.controlPending, &line))
            return false;
        if (line.rfind("exit ", 0) != 0) return false;
        m_state->exited = true;
        m_state->exitCode = std::atoi(line.c_str() + 5);
    } else if (!m_state->exited) {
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

}  // namespace process
