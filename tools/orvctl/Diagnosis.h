// Why a connection attempt got no address, told from the traces the library made during
// the attempt and, over TCP, from one more try of the port with a plain socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvctl {

struct Diagnosis {
    std::string cause;                  // empty: the traces tell nothing
    std::vector<std::string> evidence;  // the trace lines that show the cause
};

// A TCP or UDP attempt; `where` names it in the text ("tcp 127.0.0.1:5555").
Diagnosis DiagnoseIp(const std::vector<std::string>& traces, const std::string& where);
// A radio attempt on port `port`.
Diagnosis DiagnoseRadio(const std::vector<std::string>& traces, const std::string& port);

// The library traces neither a refused connection nor a handshake that never ends: one
// try of the port with a plain socket tells them apart. Empty when nothing could be tried.
std::string ProbeTcp(const std::string& host, const std::string& port);

// The text a trace record carries, without its line end; empty when it carries none.
std::string TraceText(uint32_t length, const uint8_t* data);

}  // namespace orvctl
