#pragma once
// orvctl's "capture" command: writes every ORV packet that the host's raw callbacks see to
// a pcapng file, each as a UDP datagram between 127.0.0.1 (this host) and 127.0.0.2 (the
// instrument), so that the Wireshark dissector decodes it as it decodes a UDP capture. It
// is the way to send a capture when no tcpdump is at hand.
#include <cstdint>
#include <string>
#include <vector>

namespace orvctl {

// "capture FILE [PORT]" starts writing FILE (PORT: the instrument's UDP port in the file,
// default 6555); "capture off" stops. It takes the connection's raw callbacks ("raw on|off"
// takes them back). Returns an exit code: 0 done, 1 failed, 2 usage.
int CaptureCommand(const std::vector<std::string>& words, uint32_t handle);

}  // namespace orvctl
