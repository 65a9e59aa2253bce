#pragma once
// The link layer as the client object sees it: a facade (LinkLayer) over one
// implementation per kind of transport (LinkLayerImpl), and the up/down callback
// (LinkCallback) by which a link tells its owner, and the owner the client.
//
// Threads: Activate, Deactivate, IsActive, SetLinkCallback and GetServerInfo come from the
// client's thread. LinkReady and LinkFailed arrive on a link's receive or queue thread (or
// the implementation's own thread); they must not block and must not destroy the link
// layer that calls them.
#include <cstdint>
#include <memory>
#include <string>

#include "routing/IActivationControl.h"
#include "routing/QueueMessage.h"

namespace OrvStack {

class LinkCallback {
public:
    virtual ~LinkCallback() = default;
    // A link is up; queue is its receive queue. firstUp is 1 until the first failure.
    virtual void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) = 0;
    // The link with this queue went down. rebuild != 0: throw this link layer away and
    // build a new one (another instrument answered).
    virtual void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) = 0;
};

class LinkLayerImpl {
public:
    virtual ~LinkLayerImpl() = default;
    virtual void SetLinkCallback(LinkCallback* callback) = 0;
    virtual void SetServerInfo(const std::string& text, uint16_t value) = 0;
    virtual void GetServerInfo(std::string& text, uint16_t& value) = 0;
    virtual void Reserved1() {}
    // runtime::WorkerThread's codes (kStarted, kAlreadyExists, kOutOfMemory: no thread), or
    // kNoSocket: the link's first socket could not be made (lastSocketError says why),
    // nothing started.
    static constexpr uint32_t kNoSocket = 10024;  // WSAEMFILE
    virtual uint32_t Activate() = 0;
    virtual void RequestStop() = 0;
    virtual void Deactivate() = 0;
    virtual bool IsActive() = 0;
    virtual bool IsLinkUp() = 0;
    virtual void Reserved2() {}
};

using LinkLayerImplPtr = std::shared_ptr<LinkLayerImpl>;

class LinkLayer : public IActivationControl {
public:
    explicit LinkLayer(LinkLayerImplPtr impl) : m_impl(std::move(impl)) {}
    ~LinkLayer() override = default;

    uint32_t Activate() override { return m_impl ? m_impl->Activate() : 0; }
    void Deactivate() override {
        if (m_impl) m_impl->Deactivate();
    }
    bool IsActive() override { return m_impl && m_impl->IsActive(); }

    void SetLinkCallback(LinkCallback* callback) {
        if (m_impl) m_impl->SetLinkCallback(callback);
    }
    void GetServerInfo(std::string& text, uint16_t& value) {
        if (m_impl) m_impl->GetServerInfo(text, value);
    }
    const LinkLayerImplPtr& GetImpl() const { return m_impl; }

private:
    LinkLayerImplPtr m_impl;
};

}  // namespace OrvStack
