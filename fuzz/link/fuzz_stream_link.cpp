// The calling side of a TCP link after the greeting: an Agree brings it up, then the input
// is the byte stream from the instrument, read in pieces of varying size by the link's own
// frame reader; frames go through the header checks, the control messages and up to a
// node above. What the link writes is dropped. The end of the input ends the link.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "StreamLinkInput.h"
#include "routing/NetworkNode.h"

namespace {

class UpperNode final : public OrvStack::NetworkNode {
public:
    UpperNode() : NetworkNode(L"OrvLayerNode") { ActivateQueue(true); }
    ~UpperNode() override { DeactivateQueue(); }
    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override { m_bytes += data->GetUsedSize(); }
    uint32_t GetNodeType() override { return 4; }

private:
    size_t m_bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = platform::socketStartup() == 0;
    if (!started) return 0;
    std::vector<uint8_t> stream = fuzz::AgreeFrame();
    stream.insert(stream.end(), data, data + size);
    const platform::SocketHandle s = fuzz::IdleStreamSocket();
    if (s == platform::kInvalidSocket) return 0;
    UpperNode upper;
    fuzz::StreamInputLink link(s, upper.GetNetwork(), std::move(stream));
    link.Run();
    return 0;
}
