#pragma once
// The captured lines of one output channel, in order.
#include <string>
#include <vector>

#include "support/OutputCapture.h"

inline std::vector<std::string> ChannelLines(const testsupport::OutputCapture& capture,
                                             platform::OutputChannel channel) {
    std::vector<std::string> out;
    for (const auto& line : capture.Lines())
        if (line.channel == channel) out.push_back(line.text);
    return out;
}
