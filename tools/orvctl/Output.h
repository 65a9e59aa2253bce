// What orvctl writes: results to standard output, failures and usage to standard error,
// whole lines at a time from any thread (callbacks print from library threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvctl {

// What a run of commands ends with.
enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoConnection = 3 };

void Print(const std::string& text);
// Failures and usage: standard error, so that scripts can keep them apart from results.
void Error(const std::string& text);

// Bytes as "0a 0b ...", cut after `limit` bytes with the total named; "(none)" when empty.
std::string Hex(const uint8_t* bytes, size_t n, size_t limit = 64);

// A result code of the library with its name from the header: "4 (LinkDown)".
std::string Code(int32_t code);

}  // namespace orvctl
