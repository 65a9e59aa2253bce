#pragma once
// A child program with a pipe to its standard input and one from its standard output
// (its standard error is inherited). Tools and tests use it to drive simulators.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace process {

class ChildProcess {
public:
    // Starts program with the arguments (not through a shell). Null with *error set on
    // failure.
    static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                               std::string* error);
    // Closes the pipes, asks a running child to end, and waits for it (killing it when it
    // does not end within two seconds).
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool writeInput(std::string_view text);
    void closeInput();
    // One line of the child's output without its line end; false on time-out or end of
    // output. kInfinite (0xFFFFFFFF) waits without a time-out.
    bool readLine(std::string* line, uint32_t timeoutMs);

    // Asks the child to end (SIGTERM; TerminateProcess on Windows).
    void requestStop();
    // True when the child has ended within the time; *exitCode is its exit status, or
    // 128 + signal number when a signal ended it.
    bool waitExit(uint32_t timeoutMs, int* exitCode);
    uint32_t id() const;

private:
    ChildProcess() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace process
