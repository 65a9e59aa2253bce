#pragma once
// A simulated radio module on a loopback RFC 2217 port, for one test.
#include <string>

#include "RadioModuleSim.h"
#include "Rfc2217Server.h"
#include "platform/Console.h"
#include "radiodevice/RadioSettings.h"

namespace radiotest {

struct SimulatedRadio {
    explicit SimulatedRadio(radiosim::ModuleConfig config = {}) : module(std::move(config)), server(module) {
        started = server.Start(0);
    }
    std::wstring Path() const { return platform::utf8ToWide(server.Url()); }

    radiosim::RadioModuleSim module;
    radiosim::Rfc2217Server server;
    bool started = false;
};

// The settings the radio link uses, transparent (not a remote) unless changed.
inline OrvStack::RadioSettings TransparentSettings() {
    OrvStack::RadioSettings s;
    s.listenBeforeTalk = 0;
    return s;
}

inline int IndexOf(const std::vector<std::string>& log, const std::string& line) {
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == line) return static_cast<int>(i);
    }
    return -1;
}

inline bool HasPrefix(const std::vector<std::string>& log, const std::string& prefix) {
    for (const auto& l : log) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace radiotest
