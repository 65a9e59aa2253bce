/*
 * Starts a child with posix_spawn() and talks to it over two pipes. State holds the parent's pipe
 * ends, output not yet handed out, and the exit status once the child is reaped. start() fills
 * State before it returns an object, so the methods use it unchecked. Nothing here locks, so
 * threads that share an object must take turns.
 */
#include "process/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves this declaration to the program; start() passes it on so that the child gets our
// environment.
extern char** environ;

namespace process {

struct ChildProcess::State {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    // Output read but not yet handed out; a part line stays here across time-outs.
    std::string buffered;
    // Set once waitpid() has reaped the child. From then on the pid may belong to another process,
    // so it is no longer waited for or signalled.
    bool exited = false;
    int exitCode = 0;
};

namespace {

uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string* error) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends from surviving exec in the child; the copies that
    // dup2 makes at 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // The error text is taken first, since close() may change errno.
        if (error) *error = std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    // The pointers borrow from program and arguments, and the list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The child has its own copies by now, so ours are closed next. If we kept out[1], readLine()
    // would never see the end of the output; if we kept in[0], writing to an ended child would not
    // fail with EPIPE.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        if (error) *error = program + ": " + std::strerror(rc);
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->m_state = std::make_unique<State>();
    child->m_state->pid = pid;
    child->m_state->input = in[1];
    child->m_state->output = out[0];
    return child;
}

ChildProcess::~ChildProcess() {
    if (!m_state) return;
    closeInput();
    int code = 0;
    if (!waitExit(0, &code)) {
        requestStop();
        if (!waitExit(2000, &code)) {
            ::kill(m_state->pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait has no time-out; it also reaps the
            // child, which would otherwise stay a zombie.
            waitExit(0xFFFFFFFFu, &code);
        }
    }
    closeFd(m_state->output);
}

bool ChildProcess::writeInput(std::string_view text) {
    // A child that has ended must not take its parent with it: SIGPIPE is held back in
    // this thread during the write, and one it raised is taken out before the mask goes.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool ok = true;
    while (ok && !text.empty()) {
        if (m_state->input < 0) {
            ok = false;
            break;
        }
        ssize_t n = ::write(m_state->input, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) {
                const timespec none{0, 0};
                // The zero time-out makes the call return at once when no SIGPIPE is pending.
                while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {}
            }
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void ChildProcess::closeInput() {
    closeFd(m_state->input);
}

bool ChildProcess::readLine(std::string* line, uint32_t timeoutMs) {
    const uint64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Buffered lines go out before the deadline is looked at: "ab\r\ncd" yields "ab" and keeps
        // "cd" for later.
        size_t end = m_state->buffered.find('\n');
        if (end != std::string::npos) {
            std::string text = m_state->buffered.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            m_state->buffered.erase(0, end + 1);
            if (line) *line = text;
            return true;
        }
        if (m_state->output < 0) {
            // The output has ended: a last line without a line end still counts.
            if (m_state->buffered.empty()) return false;
            if (line) *line = m_state->buffered;
            m_state->buffered.clear();
            return true;
        }
        int wait = -1;
        if (timeoutMs != 0xFFFFFFFFu) {
            uint64_t now = nowMs();
            if (now >= deadline) return false;
            wait = static_cast<int>(deadline - now);
        }
        pollfd p{m_state->output, POLLIN, 0};
        // A hang-up also makes poll() return 1; the read then gives 0 and the output is closed.
        int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(m_state->output, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeFd(m_state->output);
            continue;  // a last line without line end is handed out above
        }
        m_state->buffered.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::requestStop() {
    if (!m_state->exited) ::kill(m_state->pid, SIGTERM);
}

bool ChildProcess::waitExit(uint32_t timeoutMs, int* exitCode) {
    const uint64_t deadline = nowMs() + timeoutMs;
    while (!m_state->exited) {
        int status = 0;
        // Without a time-out this call blocks. Otherwise WNOHANG makes it return 0 while the child
        // runs, and the loop looks again every 5 ms until the deadline; a time-out of 0 looks just
        // once.
        pid_t rc = ::waitpid(m_state->pid, &status, timeoutMs == 0xFFFFFFFFu ? 0 : WNOHANG);
        if (rc == m_state->pid) {
            m_state->exited = true;
            // Exit status 3 gives 3; an end by SIGTERM, signal 15, gives 143.
            m_state->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (rc < 0 && errno != EINTR) return false;
        if (timeoutMs != 0xFFFFFFFFu) {
            if (nowMs() >= deadline) return false;
            ::usleep(5000);
        }
    }
    if (exitCode) *exitCode = m_state->exitCode;
    return true;
}

uint32_t ChildProcess::id() const {
    return static_cast<uint32_t>(m_state->pid);
}

}  // namespace process
