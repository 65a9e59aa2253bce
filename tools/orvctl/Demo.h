// orvctl demo: a guided session against the simulators it starts on loopback.
#pragma once

#include <string>

namespace orvctl {

// A simulator beside orvctl (installed) or in its build folder next to orvctl's; `given`
// when it is not empty. Empty when there is none.
std::string FindTool(const std::string& given, const std::string& tool);

// The demo's exit code: 0 when every step worked.
int RunDemo(const std::string& simPath, const std::string& radioSimPath);

}  // namespace orvctl
