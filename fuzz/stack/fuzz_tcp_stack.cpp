// The whole receiving side of a TCP connection: the bytes the instrument sends once the
// greeting is done (the fuzzer's Agree brings the link up) go through the link's frame
// reader, read in pieces of varying size, the ORV layer (router acknowledgement, checksum,
// counters, connections), the FI layer (responses without a waiter, events, requests it
// answers with an error) and the client up to the host's callbacks. What the client sends
// back is dropped. The end of the input ends the link.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../link/StreamLinkInput.h"
#include "StackSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (fuzz::QuietConsole(), platform::socketStartup() == 0);
    if (!started) return 0;
    std::vector<uint8_t> stream = fuzz::AgreeFrame();
    stream.insert(stream.end(), data, data + size);
    const platform::SocketHandle s = fuzz::IdleStreamSocket();
    if (s == platform::kInvalidSocket) return 0;
    fuzz::HostStack host;
    fuzz::StreamInputLink link(s, host.Network(), std::move(stream));
    link.Run();
    host.Drain();
    return 0;
}
