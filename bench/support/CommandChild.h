#pragma once
// A benchmark's helper process (bench-instrument, orv-sim) that prints its ports first and
// then answers line commands with "ok ..." or "error ...". Header only: a user links
// orv_process. A child that cannot start or names no ports ends the benchmark (exit 2).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process/ChildProcess.h"

namespace benchsupport {

class CommandChild {
public:
    CommandChild(const char* benchmark, const std::string& path, const std::vector<std::string>& args, int portLines) {
        std::string error;
        m_child = process::ChildProcess::start(path, args, &error);
        if (!m_child) Fail(benchmark, "cannot start " + path + " " + error);
        for (int i = 0; i < portLines; ++i) {
            std::string line;
            if (!m_child->readLine(&line, 5000)) Fail(benchmark, "no ports from " + path);
            m_ports.push_back(line.substr(line.find_last_of(": ") + 1));
        }
    }
    ~CommandChild() { Command("quit"); }
    CommandChild(const CommandChild&) = delete;
    CommandChild& operator=(const CommandChild&) = delete;

    bool Send(const std::string& line) { return m_child->writeInput(line + "\n"); }
    std::string Answer() {
        std::string answer;
        while (m_child->readLine(&answer, 60000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) return answer;
        return "error";
    }
    std::string Command(const std::string& line) { return Send(line) ? Answer() : "error"; }
    const char* Port(size_t i) const { return m_ports.at(i).c_str(); }

private:
    [[noreturn]] static void Fail(const char* benchmark, const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", benchmark, what.c_str());
        std::exit(2);
    }

    std::unique_ptr<process::ChildProcess> m_child;
    std::vector<std::string> m_ports;
};

}  // namespace benchsupport
