#pragma once
// radio-sim as a child process: a simulated radio module with an instrument behind the
// far radio, served as the port rfc2217://127.0.0.1:PORT. The test drives it through its
// control commands and waits for the lines it logs (link up, link down, registrations).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "IntegrationSupport.h"

namespace itest {

// The environment's ORV_RADIO_SIM_PATH first (the Windows tests run the Linux one).
inline std::string RadioSimPath() {
    const char* fromEnvironment = std::getenv("ORV_RADIO_SIM_PATH");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
#ifdef ORV_RADIO_SIM_PATH
    return ORV_RADIO_SIM_PATH;
#else
    return "radio-sim";
#endif
}

using PortName = std::basic_string<OrvChar16>;

inline PortName ToPortName(const std::string& text) {
    return PortName(text.begin(), text.end());
}

class RadioSim {
public:
    explicit RadioSim(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--port", "0"});
        std::string error;
        m_child = process::ChildProcess::start(RadioSimPath(), args, &error);
        if (!m_child) {
            m_failure = "cannot start radio-sim: " + error;
            return;
        }
        static const std::string kListening = "radio-sim listening on ";
        std::string line;
        if (!m_child->readLine(&line, 5000) || line.rfind(kListening, 0) != 0) {
            m_failure = "radio-sim did not start: " + line;
            m_child.reset();
            return;
        }
        m_url = line.substr(kListening.size());
        m_port = ToPortName(m_url);
    }
    ~RadioSim() {
        if (m_child) Command("quit");
    }
    RadioSim(const RadioSim&) = delete;
    RadioSim& operator=(const RadioSim&) = delete;

    bool Ok() const { return m_child != nullptr; }
    const std::string& Failure() const { return m_failure; }
    const std::string& Url() const { return m_url; }
    // The COM port name a host passes: the URL.
    const OrvChar16* Port() const { return m_port.c_str(); }

    // One control command; its answer line ("ok ..." or "error ..."). Log lines that come
    // meanwhile are kept for WaitLine.
    std::string Command(const std::string& line) {
        if (!m_child || !m_child->writeInput(line + "\n")) return "error no radio-sim";
        std::string answer;
        while (m_child->readLine(&answer, 5000)) {
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
            m_log.push_back(answer);
        }
        return "error no answer";
    }

    // Waits for a log line containing text that comes after the lines an earlier WaitLine
    // matched.
    bool WaitLine(const std::string& text, unsigned timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (m_seen < m_log.size()) {
                if (m_log[m_seen++].find(text) != std::string::npos) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!m_child || left.count() <= 0) return false;
            std::string line;
            if (!m_child->readLine(&line, static_cast<uint32_t>(left.count()))) return false;
            m_log.push_back(line);
        }
    }
    // The address index i is registered with, 0 when none ("routers": 0=16 1=- ...).
    int RouterAddress(int index) {
        const std::string s = Command("routers");
        const std::string key = " " + std::to_string(index) + "=";
        const size_t at = s.find(key);
        if (at == std::string::npos || s[at + key.size()] == '-') return 0;
        return std::atoi(s.c_str() + at + key.size());
    }

private:
    std::unique_ptr<process::ChildProcess> m_child;
    std::string m_url, m_failure;
    PortName m_port;
    std::vector<std::string> m_log;
    size_t m_seen = 0;
};

#define REQUIRE_RADIO_SIM(sim)                            \
    do {                                                  \
        if (!(sim).Ok()) GTEST_SKIP() << (sim).Failure(); \
    } while (0)

}  // namespace itest
