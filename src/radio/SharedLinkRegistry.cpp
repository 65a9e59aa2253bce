/*
 * Opens the radio link of a COM port once and hands the same link to later callers for that port.
 * A record goes from Opening to Open to Closing and is then erased. The caller that puts it into
 * the map does the open with the lock released, while others wait on the record's event and then
 * look the port up afresh. Records end in Retire, which erases them before it wakes the waiters. A
 * link calls just two objects, the replicators, and these pass each call on to the users
 * registered at that moment.
 */
#include "radio/SharedLinkRegistry.h"

#include <new>
#include <utility>
#include <vector>

#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"
#include "radio/CirronetLink.h"
#include "radiodevice/ComPortName.h"
#include "radiodevice/RadioManager.h"
#include "routing/IForwardNetworkNode.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

namespace OrvStack {

// ---- replicators ----

void CirLinkReplicator::LinkReady(NetworkQueuePtr queue, uint8_t firstUp) {
    ForEach([&](LinkCallback& c) { c.LinkReady(queue, firstUp); });
}

void CirLinkReplicator::LinkFailed(NetworkQueuePtr queue, uint8_t rebuild) {
    ForEach([&](LinkCallback& c) { c.LinkFailed(queue, rebuild); });
}

void CirTraceReplicator::Trace(const uint32_t* enabledResult, const uint32_t* level, const uint16_t* code,
                               const VondSerializeRoot* record) {
    ForEach([&](HandleTraceCallback& h) { h.Trace(enabledResult, level, code, record); });
}

void CirTraceReplicator::TraceEventRecord(uint32_t level, const Supervisor::TraceEvent* event) {
    ForEach([&](HandleTraceCallback& h) { h.TraceEventRecord(level, event); });
}

uint32_t CirTraceReplicator::TraceEnabled(const uint32_t* level, const uint16_t* code, uint16_t kind) {
    uint32_t answer = 0;
    // There is no early exit: handlers after a positive answer are still asked, and the bits are
    // merged, so answers 1 and 4 give 5.
    ForEach([&](HandleTraceCallback& h) { answer |= h.TraceEnabled(level, code, kind); });
    return answer;
}

// ---- radio manager ----

RadioSettings MakeRadioSettings(uint8_t networkNumber, uint8_t lockoutKey) {
    RadioSettings s;
    s.hoppingPattern = networkNumber;
    s.lockoutKey = lockoutKey;
    // In CirronetImpl::ApplySettings, transceiver mode 0, protocol mode 0 and listen-before-talk 1
    // together select packet mode with protocol mode 9. Changing one of the three can change how
    // data is framed.
    s.transceiverMode = 0;
    s.unused3 = 0;
    s.hopDuration = 120;
    s.maxRemoteCount = 1;
    s.baseSlotSize = 52;
    s.slotAssignmentMode = 1;
    s.globalNetworkMode = 0;
    s.protocolMode = 0;
    s.packetAttemptsLimit = 18;
    s.pointToPointDirectMode = 1;
    s.arqMode = 0;
    s.rangeOptimization = 4;
    s.carrierDetectMode = 1;
    s.breakAfterInit = 0;
    s.listenBeforeTalk = 1;
    // ApplySettings refuses hopping patterns above 63, so 255 cannot be passed on as one. It
    // becomes pattern 0 with global mode 1, while network 5 gives pattern 5 with global mode 0.
    if (networkNumber == 0xFF) {
        s.hoppingPattern = 0;
        s.globalNetworkMode = 1;
    }
    return s;
}

std::unique_ptr<IRadioManager> CreateRadioManager(const std::wstring& comPort, uint8_t lockoutKey,
                                                  uint8_t networkNumber, const char** errorText,
                                                  const RadioOpening& opening) {
    const RadioSettings settings = MakeRadioSettings(networkNumber, lockoutKey);
    std::unique_ptr<IRadioManager> manager(new (std::nothrow) RadioManager());
    if (!manager) {
        if (errorText) *errorText = SharedLinkRegistry::kCreateFailed;
        return nullptr;
    }
    if (opening) opening(manager.get());
    const bool opened = manager->Open(comPort, nullptr, settings, errorText);
    // Withdraws the pointer before a failed open destroys the manager on return, so that a late
    // abort does not reach a dead object.
    if (opening) opening(nullptr);
    if (!opened) return nullptr;
    return manager;
}

// ---- registry ----

struct SharedLinkRegistry::Record {
    // Changed under the registry lock. While Opening, the link and replicators are still empty; on
    // the way to Closing the link is moved out, so the record no longer keeps it alive.
    enum class State { Opening, Open, Closing };

    State state = State::Opening;
    uint8_t lockoutKey = 0;
    uint8_t networkNumber = 0;
    std::shared_ptr<CirronetLink> link;
    std::shared_ptr<CirTraceReplicator> traces;
    std::shared_ptr<CirLinkReplicator> links;
    // Compared by address in AbortOpen and not called through.
    const LinkCallback* opener = nullptr;
    IRadioManager* opening = nullptr;        // while the opener opens the radio
    std::set<uint32_t> toldOfOtherSettings;  // users whose network or key the radio ignores
    // Set once the open or close has settled, for users of the port waiting for it.
    platform::Event settled{platform::EventReset::Manual, false, "SharedLinkRegistry CreateEvent() failed."};
};

namespace {

// Made when the library is loaded; cleared when it is unloaded.
SharedLinkRegistry& g_loaded = SharedLinkRegistry::Instance();

std::unique_ptr<IRadioManager> DefaultManager(const std::wstring& comPort, uint8_t lockoutKey, uint8_t networkNumber,
                                              const char** errorText, const RadioOpening& opening) {
    return CreateRadioManager(comPort, lockoutKey, networkNumber, errorText, opening);
}

}  // namespace

SharedLinkRegistry::SharedLinkRegistry() : m_factory(DefaultManager) {}

SharedLinkRegistry::~SharedLinkRegistry() {
    Clear();
}

SharedLinkRegistry& SharedLinkRegistry::Instance() {
    // A function-level object, so that whoever touches it while being built (the client's
    // connection registry) is destroyed before it.
    static SharedLinkRegistry registry;
    return registry;
}

// An open already under way keeps the factory it copied under the lock; later opens use the new
// one.
void SharedLinkRegistry::SetManagerFactory(ManagerFactory factory) {
    CLock lock(&m_lock);
    m_factory = factory ? std::move(factory) : ManagerFactory(DefaultManager);
}

size_t SharedLinkRegistry::Count() {
    CLock lock(&m_lock);
    return m_records.size();
}

// The caller holds m_lock and passes a normalised name. The shared pointer keeps the record usable
// after it has been erased from the map.
std::shared_ptr<SharedLinkRegistry::Record> SharedLinkRegistry::Find(const std::wstring& key) {
    const auto it = m_records.find(key);
    return it != m_records.end() ? it->second : nullptr;
}

// Stops a link whose last user has left, outside the lock, then lets waiting users of the
// port go on. Only then can the port be opened again.
void SharedLinkRegistry::Retire(const std::shared_ptr<Record>& record, std::shared_ptr<CirronetLink> link) {
    // The caller must not hold m_lock here, since stopping the link can take long. The link is
    // empty when an open failed.
    if (link) {
        link->StopReceiving();
        link.reset();  // normally the last reference: stops the link and closes the radio
    }
    {
        CLock lock(&m_lock);
        // Searched by record, not by port name: if this record is already gone, the name may
        // belong to a newer one that must stay.
        for (auto it = m_records.begin(); it != m_records.end(); ++it) {
            if (it->second == record) {
                m_records.erase(it);
                break;
            }
        }
    }
    // Set after the erase, because a woken waiter looks the port up at once. Were the old record
    // still listed, the waiter would find its event set and spin.
    record->settled.Set();
}

std::shared_ptr<CirronetLink> SharedLinkRegistry::GetSharedLink(
    uint32_t index, HandleTraceCallback* traceHandler, LinkCallback* callback, IForwardNetworkNode* forward,
    const std::wstring& comPort, uint8_t lockoutKey, uint8_t networkNumber, uint32_t side, const char** errorText,
    uint8_t priorityType, uint8_t* created, platform::Handle stopEvent, const NewLinkSetup& setup) {
    // Each pass of the loop below ends in one of four ways: attach to an open link, close an ended
    // one and retry, wait for another user and retry, or open the radio. The link's forwards take
    // the index cut to 8 bits while the replicators keep it whole, so users of one port need
    // indexes that differ in the low 8 bits.
    if (created) *created = 0;
    const std::wstring key = NormaliseComPortName(comPort);
    for (;;) {
        std::shared_ptr<Record> record;
        std::shared_ptr<CirronetLink> ended;
        ManagerFactory factory;
        bool mine = false;
        {
            CLock lock(&m_lock);
            record = Find(key);
            if (!record) {
                // Listing the record as Opening before the lock is released reserves the port: the
                // next caller finds it and waits instead of opening the radio a second time.
                record = std::make_shared<Record>();
                record->opener = callback;
                record->lockoutKey = lockoutKey;
                record->networkNumber = networkNumber;
                m_records.emplace(key, record);
                factory = m_factory;
                mine = true;
            } else if (record->state == Record::State::Open) {
                if (!record->link->ReceiveThreadEnded()) {
                    // Set although the call succeeds, so callers must judge by the returned
                    // pointer and not by the text.
                    if (errorText) *errorText = kAttaching;
                    // With replace set, attaching twice under one index still counts as one user,
                    // and one release undoes it. The link callback goes in last, when traces and
                    // forward are in place.
                    record->traces->Register(index, traceHandler, true);
                    record->link->RegisterForward(static_cast<uint8_t>(index), forward);
                    record->links->Register(index, callback, true);
                    // The insert succeeds once per index, so a user that attaches repeatedly is
                    // warned once for the life of the record. Network 255 is shown as -1.
                    if ((record->lockoutKey != lockoutKey || record->networkNumber != networkNumber) &&
                        record->toldOfOtherSettings.insert(index).second) {
                        TraceTextRecord(
                            traceHandler, kWarningLevel, 0,
                            runtime::FormatNarrow(
                                "%s: %S is shared with a radio set up for network %d and lockout key %d; "
                                "network %d and lockout key %d of this connection are not used.",
                                "OrvStack::SharedLinkRegistry::GetSharedLink", comPort,
                                record->networkNumber == 0xFF ? -1 : record->networkNumber, record->lockoutKey,
                                networkNumber == 0xFF ? -1 : networkNumber, lockoutKey));
                    }
                    return record->link;
                }
                // Its receive thread is gone, so it can never come up again: this user
                // leaves it, and the last one to leave closes it for a fresh start.
                record->link->RegisterForward(static_cast<uint8_t>(index), nullptr);
                record->traces->Remove(index);
                // While others remain, this caller gets no link and has to ask again after they
                // have left. Removing an index that was not registered does no harm.
                if (!record->links->Remove(index)) {
                    if (errorText) *errorText = kLinkEnded;
                    return nullptr;
                }
                // Closing is set under the same lock as the last removal, so nobody can attach in
                // between. Later callers wait for the event.
                record->state = Record::State::Closing;
                ended = std::move(record->link);
            }
        }
        if (ended) {
            Retire(record, std::move(ended));
            continue;
        }
        if (!mine) {
            // Another user opens or closes this port: wait for that, or for our own stop.
            platform::Handle objects[2] = {stopEvent, record->settled.handle()};
            const uint32_t count = stopEvent != nullptr ? 2 : 1;
            // Without a stop event the array is passed from its second element, so a result of
            // kWaitObject0 then means the record has settled. That is why stopEvent is tested
            // again below.
            const uint32_t result =
                platform::waitAny(count, stopEvent != nullptr ? objects : objects + 1, platform::kInfinite);
            if (stopEvent != nullptr && result == platform::kWaitObject0) {
                if (errorText) *errorText = kStopped;
                return nullptr;
            }
            // The old record is not reused: a failed open has erased it, and this caller may now
            // become the opener.
            continue;
        }

        std::unique_ptr<IRadioManager> manager;
        try {
            // The lock is free while the radio opens, which lets AbortOpen get in. The callback
            // takes it just to set or clear the pointer.
            manager = factory(comPort, lockoutKey, networkNumber, errorText, [&](IRadioManager* m) {
                CLock lock(&m_lock);
                record->opening = m;
                // A stop that came before the manager was seen here found nothing to abort.
                if (m != nullptr && stopEvent != nullptr && platform::waitOne(stopEvent, 0) == platform::kWaitObject0)
                    m->Abort();
            });
        } catch (...) {
            // Without this the record would stay Opening, and other users of the port would wait
            // for good.
            Retire(record, nullptr);
            throw;
        }
        if (!manager) {
            Retire(record, nullptr);  // a failed open leaves nothing behind
            // An open cut short by the stop failed for that, whatever the port said.
            if (errorText && stopEvent != nullptr && platform::waitOne(stopEvent, 0) == platform::kWaitObject0)
                *errorText = kStopped;
            return nullptr;
        }
        try {
            auto traces = std::make_shared<CirTraceReplicator>();
            auto links = std::make_shared<CirLinkReplicator>();
            // Registered before the link is built, so that its earliest calls already reach the
            // first user.
            links->Register(index, callback, true);
            traces->Register(index, traceHandler, true);
            // The link calls its replicators until its destructor has stopped it: they live
            // as long as the link, whoever drops it last.
            std::shared_ptr<CirronetLink> link(
                new CirronetLink(traces.get(), std::move(manager), links.get(), side, priorityType),
                [traces, links](CirronetLink* l) { delete l; });
            link->RegisterForward(static_cast<uint8_t>(index), forward);
            CLock lock(&m_lock);
            // Callers for all ports wait for the lock while setup runs, so it should be short.
            if (setup) setup(*link);
            record->traces = std::move(traces);
            record->links = std::move(links);
            record->link = link;
            record->state = Record::State::Open;
            if (created) *created = 1;
            record->settled.Set();
            return link;
        } catch (...) {
            // If setup throws, unwinding releases the lock first and then destroys the link, so
            // the port is given up before Retire lets others try it.
            Retire(record, nullptr);
            throw;
        }
    }
}

uint32_t SharedLinkRegistry::ReleaseSharedLink(uint32_t index, const std::wstring& comPort) {
    std::shared_ptr<Record> record;
    std::shared_ptr<CirronetLink> last;
    {
        CLock lock(&m_lock);
        record = Find(NormaliseComPortName(comPort));
        // Also 0 for a port that is unknown or still opening or closing; a user that wants out of
        // its own open calls AbortOpen.
        if (!record || record->state != Record::State::Open) return 0;
        if (record->link) record->link->RegisterForward(static_cast<uint8_t>(index), nullptr);
        if (record->traces) record->traces->Remove(index);
        if (!record->links) return 0;
        if (!record->links->Remove(index) || !record->link) return 0;
        record->state = Record::State::Closing;
        last = std::move(record->link);
    }
    Retire(record, std::move(last));
    return 1;
}

void SharedLinkRegistry::AbortOpen(const LinkCallback* callback) {
    CLock lock(&m_lock);
    for (auto& entry : m_records) {
        Record& r = *entry.second;
        // Holding the lock keeps the opener from withdrawing the pointer during Abort. Before the
        // manager is published there is nothing to abort, and the opener's own look at its stop
        // event covers that gap, so set that event before calling this.
        if (r.state == Record::State::Opening && r.opener == callback && r.opening != nullptr) r.opening->Abort();
    }
}

void SharedLinkRegistry::Clear() {
    std::vector<std::shared_ptr<Record>> records;
    {
        CLock lock(&m_lock);
        // Copied first, because Retire takes the lock itself and erases from the map. A record
        // that is still opening has no link and is just dropped.
        for (auto& entry : m_records) records.push_back(entry.second);
    }
    for (auto& record : records) {
        std::shared_ptr<CirronetLink> link;
        {
            CLock lock(&m_lock);
            link = std::move(record->link);
        }
        Retire(record, std::move(link));
    }
}

}  // namespace OrvStack
