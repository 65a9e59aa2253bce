#pragma once
// The process's radio links, one per COM port, each shared by every connection on that
// port, with the two replicators that pass the link's up/down calls and traces on to each
// user under its connection index. The first user opens the radio, later ones attach,
// the last one to leave closes it. Ports are told apart by one normalised spelling of
// their name; network number and lockout key are those of the user that opened the radio.
//
// Threads: users' threads call in; the registry lock is held only for lookups and
// bookkeeping, never while a radio opens (seconds) or closes. A port being opened or
// closed makes its other users wait for that (or for their own stop event), not users of
// other ports. Lock order: registry lock, then a replicator's lock or a link's forward
// lock. The replicators call their users under their own lock: a user must not register
// or leave from inside such a call.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "link/LinkLayer.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "radiodevice/RadioSettings.h"
#include "runtime/CLock.h"
#include "serialization/HandleTraceCallback.h"

namespace OrvStack {

class CirronetLink;
class IForwardNetworkNode;
class IRadioManager;

// Callbacks by connection index under one lock (not owned). The replicators call every one
// of them while they hold it, so a callback must not register or leave in the same one.
template <class Callback>
class TCallbackCollection {
public:
    // False when the index is taken and replace is not set.
    bool Register(uint32_t index, Callback* callback, bool replace) {
        CLock lock(&m_lock);
        auto [it, inserted] = m_callbacks.emplace(index, callback);
        if (inserted) return true;
        if (!replace) return false;
        it->second = callback;
        return true;
    }
    // True when no callback is left afterwards.
    bool Remove(uint32_t index) {
        CLock lock(&m_lock);
        m_callbacks.erase(index);
        return m_callbacks.empty();
    }
    size_t Count() {
        CLock lock(&m_lock);
        return m_callbacks.size();
    }

protected:
    template <class Call>
    void ForEach(Call call) {
        CLock lock(&m_lock);
        for (auto& entry : m_callbacks)
            if (entry.second != nullptr) call(*entry.second);
    }

private:
    platform::CriticalSection m_lock;
    std::map<uint32_t, Callback*> m_callbacks;
};

class CirLinkReplicator final : public TCallbackCollection<LinkCallback>, public LinkCallback {
public:
    void LinkReady(NetworkQueuePtr queue, uint8_t firstUp) override;
    void LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) override;
};

class CirTraceReplicator final : public TCallbackCollection<HandleTraceCallback>, public HandleTraceCallback {
public:
    void Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
               const VondSerializeRoot* record) override;
    void TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) override;
    // The OR of every handler's answer; 0 without handlers.
    uint32_t TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) override;
};

// The settings a radio gets from a connection's parameters; network number 255 selects
// the global network mode.
RadioSettings MakeRadioSettings(uint8_t networkNumber, uint8_t lockoutKey);

// Builds and opens a radio manager; none on failure (errorText says why). opening, when
// given, sees the manager before Open (so that a stop can abort it) and null after.
using RadioOpening = std::function<void(IRadioManager*)>;
std::unique_ptr<IRadioManager> CreateRadioManager(const std::wstring& comPort, uint8_t lockoutKey,
                                                  uint8_t networkNumber, const char** errorText,
                                                  const RadioOpening& opening = {});

class SharedLinkRegistry {
public:
    using ManagerFactory = std::function<std::unique_ptr<IRadioManager>(const std::wstring& comPort, uint8_t lockoutKey,
                                                                        uint8_t networkNumber, const char** errorText,
                                                                        const RadioOpening& opening)>;
    // Runs on a new link, under the registry lock, before any other user can see it.
    using NewLinkSetup = std::function<void(CirronetLink&)>;

    static constexpr const char* kAttaching = "Attaching to existing Cirronet link";
    static constexpr const char* kCreateFailed = "Failed to create radio manager instance";
    static constexpr const char* kStopped = "Stopped while the radio was being opened";
    static constexpr const char* kLinkEnded =
        "The shared Cirronet link has ended; waiting for its other users to leave it";

    SharedLinkRegistry();
    ~SharedLinkRegistry();
    SharedLinkRegistry(const SharedLinkRegistry&) = delete;
    SharedLinkRegistry& operator=(const SharedLinkRegistry&) = delete;

    static SharedLinkRegistry& Instance();

    // The port's link with this user registered under index, or empty (errorText says
    // why). created is set to 1 when this call opened the radio. stopEvent ends a wait for
    // another user's open or close of the same port.
    std::shared_ptr<CirronetLink> GetSharedLink(uint32_t index, HandleTraceCallback* traceHandler,
                                                LinkCallback* callback, IForwardNetworkNode* forward,
                                                const std::wstring& comPort, uint8_t lockoutKey, uint8_t networkNumber,
                                                uint32_t side, const char** errorText, uint8_t priorityType,
                                                uint8_t* created, platform::Handle stopEvent,
                                                const NewLinkSetup& setup = {});
    // 1 when this was the port's last user (the link is stopped and the radio closed).
    uint32_t ReleaseSharedLink(uint32_t index, const std::wstring& comPort);
    // Cuts short a radio open that callback's user is running (a stop must not wait for it).
    void AbortOpen(const LinkCallback* callback);
    // Drops every record (unload).
    void Clear();

    size_t Count();
    // Tests: build radio managers some other way; an empty function restores the default.
    void SetManagerFactory(ManagerFactory factory);

private:
    struct Record;
    std::shared_ptr<Record> Find(const std::wstring& key);
    void Retire(const std::shared_ptr<Record>& record, std::shared_ptr<CirronetLink> link);

    platform::CriticalSection m_lock;
    std::map<std::wstring, std::shared_ptr<Record>> m_records;
    ManagerFactory m_factory;
};

}  // namespace OrvStack
