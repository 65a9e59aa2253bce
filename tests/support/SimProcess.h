#pragma once
// orv-sim as a real process on a free loopback port, driven through its command lines.
// The including test target defines ORV_SIM_PATH; a cross build may name the native
// simulator in the environment instead.
#include <gtest/gtest.h>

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
    // Starts orv-sim on a free loopback port with the extra arguments.
    explicit SimProcess(std::vector<std::string> args = {}) {
        const std::string program = Path();
        if (program.empty()) {
            ADD_FAILURE() << "ORV_SIM_PATH is not set";
            return;
        }
        args.insert(args.begin(), {"--port", "0"});
        std::string error;
        m_child = process::ChildProcess::start(program, args, &error);
        if (!m_child) {
            ADD_FAILURE() << "cannot start the simulator: " << error;
            return;
        }
        std::string line;
        if (!m_child->readLine(&line, 5000) || line.rfind("listening ", 0) != 0) {
            ADD_FAILURE() << "simulator did not start: " << line;
            return;
        }
        m_port = line.substr(line.rfind(':') + 1);
    }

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

    process::ChildProcess* Child() { return m_child.get(); }
    ~SimProcess() {
        if (m_child && !m_child->waitExit(0, nullptr)) Command("quit");
    }

    const std::string& Port() const { return m_port; }
    uint16_t PortNumber() const { return static_cast<uint16_t>(std::stoul(m_port)); }

    // Sends a command and returns its answer line ("ok ..." or "error ...").
    std::string Command(const std::string& line) {
        if (!m_child || !m_child->writeInput(line + "\n")) return "error no simulator";
        std::string answer;
        while (m_child->readLine(&answer, 5000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
        return "error no answer";
    }

    // A number from the status line, e.g. Status("accepted").
    int Status(const std::string& key) {
        const std::string s = Command("status");
        const size_t at = s.find(" " + key + "=");
        if (at == std::string::npos) return -1;
        return std::stoi(s.substr(at + key.size() + 2));
    }

    // Polls the status until key reaches at least value.
    bool WaitStatus(const std::string& key, int value, unsigned timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Status(key) >= value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::unique_ptr<process::ChildProcess> m_child;
    std::string m_port;
};

}  // namespace testsupport
