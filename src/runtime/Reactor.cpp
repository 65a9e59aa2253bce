#include "runtime/Reactor.h"

#include <new>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/Module.h"
#include "platform/ReadinessPoller.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/WorkerThread.h"

namespace runtime {

class Reactor {
public:
    // Shared with every watch, as the timer service is.
    static std::shared_ptr<Reactor> Instance() {
        static const std::shared_ptr<Reactor> reactor(new Reactor());
        return reactor;
    }

    bool Valid() const { return m_poller.Valid(); }
    void AddUser();
    void RemoveUser();
    bool Arm(ReadyWatch& watch, platform::SocketHandle socket);
    bool Disarm(ReadyWatch& watch);
    void Reap(platform::OwnedHandle thread);

private:
    Reactor() = default;

    // A key is the slot's index and its generation: a report that comes after its
    // watch was disarmed (and the slot perhaps taken again) finds another generation.
    struct Slot {
        ReadyWatch* watch = nullptr;
        uint32_t generation = 0;
    };
    static uint64_t Key(uint32_t index, uint32_t generation) {
        return (static_cast<uint64_t>(index) << 32) | generation;
    }
    bool EnsureThread();
    void Run();
    void Fire(uint64_t key);
    // Under m_lock.
    void FreeSlot(uint32_t index);
    // Closes the reaped threads that have ended (all: waits for them); whether any is left.
    bool CloseEnded(bool all);
    static constexpr uint32_t kReapSliceMs = 20;

    platform::ReadinessPoller m_poller;
    platform::CriticalSection m_lifecycle_lock;  // the thread's start and stop; the users
    platform::CriticalSection m_lock;            // the slots and the watches' fields
    // Held by the reactor thread while a ready function runs, so that Disarm can wait for it.
    platform::CriticalSection m_fire_lock;
    std::vector<Slot> m_slots;
    std::vector<uint32_t> m_free;
    std::vector<platform::OwnedHandle> m_ended;  // threads on their way out, to close
    uint32_t m_users = 0;
    bool m_stopping = false;
    WorkerThread m_thread{"Reactor", platform::ThreadPriority::AboveNormal};
};

void Reactor::AddUser() {
    CLock life(&m_lifecycle_lock);
    ++m_users;
}

void Reactor::RemoveUser() {
    CLock life(&m_lifecycle_lock);
    if (--m_users != 0 || !m_thread.HasThread()) return;
    // The system has ended every other thread of an exiting process already.
    if (platform::processIsExiting()) return;
    {
        CLock lock(&m_lock);
        m_stopping = true;
    }
    m_thread.RequestStop();
    m_poller.Wake();
    m_thread.Join();
    CloseEnded(true);
    CLock lock(&m_lock);
    m_stopping = false;
}

void Reactor::Reap(platform::OwnedHandle thread) {
    if (!thread) return;
    {
        CLock lock(&m_lock);
        try {
            m_ended.push_back(std::move(thread));
        } catch (const std::bad_alloc&) {
            // No room to keep it: closing the handle of a running thread lets it go by itself.
            return;
        }
    }
    m_poller.Wake();  // so that the thread's wait gets a bound
}

bool Reactor::CloseEnded(bool all) {
    std::vector<platform::OwnedHandle> ended;
    {
        CLock lock(&m_lock);
        ended.swap(m_ended);
    }
    std::vector<platform::OwnedHandle> running;
    for (platform::OwnedHandle& thread : ended) {
        if (all || platform::waitOne(thread.get(), 0) == platform::kWaitObject0) {
            if (all) platform::waitOne(thread.get(), platform::kInfinite);
            thread.reset();
        } else {
            try {
                running.push_back(std::move(thread));
            } catch (const std::bad_alloc&) {
                thread.reset();
            }
        }
    }
    CLock lock(&m_lock);
    for (platform::OwnedHandle& thread : running) {
        try {
            m_ended.push_back(std::move(thread));
        } catch (const std::bad_alloc&) {
            thread.reset();
        }
    }
    return !m_ended.empty();
}

bool Reactor::EnsureThread() {
    CLock life(&m_lifecycle_lock);
    if (m_thread.HasThread()) return true;
    return m_thread.Start([this] { Run(); });
}

bool Reactor::Arm(ReadyWatch& watch, platform::SocketHandle socket) {
    if (!Valid() || !EnsureThread()) return false;
    CLock lock(&m_lock);
    if (watch.m_state != ReadyWatch::State::Idle) return watch.m_state == ReadyWatch::State::Armed;
    uint32_t index = 0;
    try {
        if (m_free.empty()) {
            m_slots.emplace_back();
            m_free.reserve(m_slots.size());  // so that freeing a slot never allocates
            index = static_cast<uint32_t>(m_slots.size() - 1);
        } else {
            index = m_free.back();
            m_free.pop_back();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    Slot& slot = m_slots[index];
    slot.watch = &watch;
    if (!m_poller.Arm(socket, Key(index, slot.generation))) {
        FreeSlot(index);
        return false;
    }
    watch.m_slot = index;
    watch.m_socket = socket;
    watch.m_state = ReadyWatch::State::Armed;
    return true;
}

bool Reactor::Disarm(ReadyWatch& watch) {
    {
        CLock lock(&m_lock);
        if (watch.m_state == ReadyWatch::State::Idle) return false;
        if (watch.m_state == ReadyWatch::State::Armed) {
            m_poller.Disarm(watch.m_socket);
            FreeSlot(watch.m_slot);
            watch.m_state = ReadyWatch::State::Idle;
            return true;
        }
    }
    // Firing: its ready runs now; wait until it has returned.
    { CLock wait(&m_fire_lock); }
    return false;
}

void Reactor::FreeSlot(uint32_t index) {
    Slot& slot = m_slots[index];
    slot.watch = nullptr;
    ++slot.generation;
    m_free.push_back(index);
}

void Reactor::Fire(uint64_t key) {
    const uint32_t index = static_cast<uint32_t>(key >> 32);
    const uint32_t generation = static_cast<uint32_t>(key);
    CLock firing(&m_fire_lock);
    ReadyWatch* watch = nullptr;
    {
        CLock lock(&m_lock);
        if (index >= m_slots.size() || m_slots[index].generation != generation) return;  // disarmed meanwhile
        watch = m_slots[index].watch;
        if (watch == nullptr || watch->m_state != ReadyWatch::State::Armed) return;
        FreeSlot(index);
        watch->m_state = ReadyWatch::State::Firing;
    }
    try {
        watch->m_ready(watch->m_context);
    } catch (...) {
        ConsoleLine(L"%S, Unhandled Exception in a ready function!\r\n", m_thread.Name());
    }
    CLock lock(&m_lock);
    watch->m_state = ReadyWatch::State::Idle;
}

void Reactor::Run() {
    constexpr int kBatch = 64;
    uint64_t keys[kBatch];
    bool reaping = false;
    for (;;) {
        {
            CLock lock(&m_lock);
            if (m_stopping) return;
            reaping = !m_ended.empty();
        }
        const int n = m_poller.Wait(keys, kBatch, reaping ? kReapSliceMs : platform::ReadinessPoller::kInfinite);
        if (reaping) CloseEnded(false);
        if (n < 0) {
            // Not expected; do not spin on it.
            if (m_thread.IsStopRequested()) return;
            platform::sleepMs(10);
            continue;
        }
        for (int i = 0; i < n; ++i) Fire(keys[i]);
    }
}

ReadyWatch::ReadyWatch(Ready ready, void* context)
    : m_ready(ready), m_context(context), m_reactor(Reactor::Instance()) {
    m_reactor->AddUser();
}

ReadyWatch::~ReadyWatch() {
    Disarm();
    m_reactor->RemoveUser();
}

bool ReadyWatch::Available() {
    return Reactor::Instance()->Valid();
}

bool ReadyWatch::Arm(platform::SocketHandle socket) {
    return m_reactor->Arm(*this, socket);
}

bool ReadyWatch::Disarm() {
    return m_reactor->Disarm(*this);
}

void ReadyWatch::ReapWhenEnded(platform::OwnedHandle thread) {
    m_reactor->Reap(std::move(thread));
}

}  // namespace runtime
