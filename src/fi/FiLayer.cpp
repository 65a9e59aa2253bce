/*
 * Forwards the calls of the FI facade to the implementation it shares with its copies. The
 * forwarding methods work on a local copy of the pointer, so a callback that replaces or destroys
 * the facade during a call does not pull the implementation away. Beyond that, the code turns bool
 * arguments into flag bits and chooses the result for a facade without an implementation.
 */
#include "fi/FiLayer.h"

#include "runtime/TextFormat.h"

namespace OrvStack {

FiLayer::FiLayer() : m_impl(std::make_shared<FiLayerImpl>()) {}

FiLayer::FiLayer(uint16_t remoteAddress, FiLayer& parent)
    : m_impl(std::make_shared<FiLayerImpl>(remoteAddress, parent.GetImpl())) {
    // Connecting has to wait until make_shared has finished, because FiLayerImpl::Connect uses
    // shared_from_this, which does not work inside the constructor. The 0 stands for the
    // endpoint's own remote address.
    m_impl->Connect(0);
}

FiLayer::~FiLayer() = default;

uint32_t FiLayer::Activate() {
    const auto impl = m_impl;
    return impl ? impl->Activate() : 0;
}

void FiLayer::Deactivate() {
    if (const auto impl = m_impl) impl->Deactivate();
}

bool FiLayer::IsActive() {
    const auto impl = m_impl;
    return impl && impl->IsActive();
}

bool FiLayer::SetCallback(FiLayerCallback* callback) {
    const auto impl = m_impl;
    return impl && impl->SetCallback(callback);
}

bool FiLayer::SetTraceCallback(HandleTraceCallback* handler) {
    const auto impl = m_impl;
    return impl && impl->SetTraceCallback(handler);
}

bool FiLayer::SetRawCallback(RawCallback* callback) {
    const auto impl = m_impl;
    return impl && impl->SetRawCallback(callback);
}

void FiLayer::SetLocalAddress(uint16_t address) {
    if (const auto impl = m_impl) impl->SetLocalAddress(address);
}

uint16_t FiLayer::GetLocalAddress() {
    const auto impl = m_impl;
    return impl ? impl->GetLocalAddress() : 0;
}

TopStreamPtr FiLayer::GetStream() {
    const auto impl = m_impl;
    return impl ? impl->GetStream() : TopStreamPtr();
}

NetworkQueuePtr FiLayer::GetNetwork() {
    const auto impl = m_impl;
    NetworkQueuePtr queue = impl ? impl->GetNetwork() : NetworkQueuePtr();
    // When the implementation exists but has no queue, it has already printed a line of its own,
    // so two lines appear.
    if (!queue) {
        runtime::ConsoleLine(L"%S, 0x%08x, Fail!(pNetworkQueue==NULL)!\r\n", "OrvStack::FiLayer::GetNetwork",
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    }
    return queue;
}

void FiLayer::Connect(uint16_t address) {
    if (const auto impl = m_impl) impl->Connect(address);
}

// The bools become bits of one byte: a alone gives 2, b alone 4, both 6.
void FiLayer::Send(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, bool a, bool b) {
    if (const auto impl = m_impl)
        impl->Send(address, std::move(packet), expiryMs, static_cast<uint8_t>((a ? 2 : 0) | (b ? 4 : 0)));
}

void FiLayer::SendTo(uint16_t address, TopStreamPtr packet, uint32_t expiryMs, bool a, bool b) {
    if (const auto impl = m_impl)
        impl->SendTo(address, std::move(packet), expiryMs, static_cast<uint8_t>((a ? 2 : 0) | (b ? 4 : 0)));
}

void FiLayer::CloseRequests() {
    if (const auto impl = m_impl) impl->CloseRequests();
}

bool FiLayer::SendBlockingRequest(uint16_t address, const OrvProtocol::FiHeader& request, TopStreamPtr& requestPacket,
                                  OrvProtocol::OrvHeader* orvOut, OrvProtocol::FiHeader* fiOut, TopStreamPtr& response,
                                  bool numbered, bool flag40) {
    const auto impl = m_impl;
    // Here response and the out headers stay untouched, while a failure inside the implementation
    // leaves a locally built error packet in response.
    if (!impl) return false;
    // numbered is inverted on the way: false sets kUnnumbered, true leaves the bit clear.
    const uint8_t flags = static_cast<uint8_t>((numbered ? 0 : FiLayerImpl::kUnnumbered) |
                                               (flag40 ? FiLayerImpl::kWithVersionFlag40 : 0));
    return impl->SendBlockingRequestImpl(address, request, requestPacket, orvOut, fiOut, response, flags);
}

}  // namespace OrvStack
