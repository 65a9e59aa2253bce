#pragma once
// orv-sim as a real process on loopback, driven through its command lines: free TCP and
// UDP ports unless the arguments name them. The including test target defines
// ORV_SIM_PATH; a cross build names the native simulator in the environment instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/ChildProcess.h"

namespace testsupport {

class SimProcess {
public:
    // Free: "--port 0 --udp-port 0" go first. AsGiven: the arguments name the ports.
    enum class Ports { Free, AsGiven };
    // Fail: a simulator that does not come up fails the test. Skip: it only makes Ok()
    // false, for tests that skip through REQUIRE_SIM (ports named by a test may be taken).
    // A simulator that cannot be started at all fails the test either way.
    enum class WhenDown { Fail, Skip };

    explicit SimProcess(std::vector<std::string> args = {}, Ports ports = Ports::Free,
                        WhenDown whenDown = WhenDown::Fail) {
        const std::string program = Path();
        if (program.empty()) {
            ADD_FAILURE() << (m_failure = "ORV_SIM_PATH is not set");
            return;
        }
        const bool udp = std::find(args.begin(), args.end(), "--no-udp") == args.end();
        if (ports == Ports::Free) {
            args.insert(args.begin(), {"--port", "0"});
            if (udp) args.insert(args.begin() + 2, {"--udp-port", "0"});
        }
        std::string error;
        m_child = process::ChildProcess::start(program, args, &error);
        if (!m_child) {
            ADD_FAILURE() << (m_failure = "cannot start the simulator: " + error);
            return;
        }
        std::string line;
        if (!m_child->readLine(&line, 5000) || line.rfind("listening ", 0) != 0) {
            Down("simulator did not start: " + line, whenDown);
            return;
        }
        m_host = line.substr(10, line.rfind(':') - 10);
        m_tcp = line.substr(line.rfind(':') + 1);
        if (!udp) return;
        if (!m_child->readLine(&line, 5000) || line.rfind("udp listening ", 0) != 0) {
            Down("simulator has no UDP side: " + line, whenDown);
            return;
        }
        m_udp = line.substr(line.rfind(':') + 1);
    }
    ~SimProcess() {
        if (m_child && !m_child->waitExit(0, nullptr)) Command("quit");
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The simulator named by the environment (a cross build runs the native one), else
    // the one built with these tests.
    static std::string Path() {
        const char* fromEnvironment = std::getenv("ORV_SIM_PATH");
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
#ifdef ORV_SIM_PATH
        return ORV_SIM_PATH;
#else
        return {};
#endif
    }

    // Running, with every port it was asked for.
    bool Ok() const {
        return m_child != nullptr && m_failure.empty();
    }
    const std::string& Failure() const {
        return m_failure;
    }

    process::ChildProcess* Child() {
        return m_child.get();
    }
    const char* Host() const {
        return m_host.c_str();
    }
    const std::string& Port() const {
        return m_tcp;
    }
    uint16_t PortNumber() const {
        return static_cast<uint16_t>(std::stoul(m_tcp));
    }
    const char* TcpPort() const {
        return m_tcp.c_str();
    }
    const char* UdpPort() const {
        return m_udp.c_str();
    }

    // Sends a command and returns its answer line ("ok ..." or "error ...").
    std::string Command(const std::string& line) {
        if (!m_child || !m_child->writeInput(line + "\n")) return "error no simulator";
        std::string answer;
        while (m_child->readLine(&answer, 5000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
        return "error no answer";
    }

    // A number from the status line, e.g. Status("accepted"); -1 when it has none.
    int Status(const std::string& key) {
        const std::string s = Command("status");
        const size_t at = s.find(" " + key + "=");
        if (at == std::string::npos) return -1;
        return std::stoi(s.substr(at + key.size() + 2));
    }

    // Polls the status until a count that grows reaches at least value.
    bool WaitStatus(const std::string& key, int value, unsigned timeoutMs) {
        return WaitStatusWhere(key, timeoutMs, [value](int v) { return v >= value; });
    }
    // Polls the status until key is exactly value (a count that falls, say).
    bool WaitStatusIs(const std::string& key, int value, unsigned timeoutMs) {
        return WaitStatusWhere(key, timeoutMs, [value](int v) { return v == value; });
    }

private:
    void Down(const std::string& why, WhenDown whenDown) {
        m_failure = why;
        if (whenDown == WhenDown::Fail) ADD_FAILURE() << why;
    }

    template <class Pred>
    bool WaitStatusWhere(const std::string& key, unsigned timeoutMs, Pred pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            if (pred(Status(key))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    std::unique_ptr<process::ChildProcess> m_child;
    std::string m_host, m_tcp, m_udp, m_failure;
};

// Skips the test when the simulator did not come up (see SimProcess::WhenDown::Skip).
#define REQUIRE_SIM(sim)                                  \
    do {                                                  \
        if (!(sim).Ok()) GTEST_SKIP() << (sim).Failure(); \
    } while (0)

}  // namespace testsupport
