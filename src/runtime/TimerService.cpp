#include "runtime/TimerService.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Module.h"
#include "platform/OwnedHandle.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/WorkerThread.h"

namespace runtime {

namespace {

// No destructor: a thread_local with one would keep the library loaded.
thread_local bool t_onTimerThread = false;

}  // namespace

struct TimerEntry::Slot {
    static constexpr size_t kNotQueued = static_cast<size_t>(-1);

    explicit Slot(std::function<void()> cb) : callback(std::move(cb)) {}

    const std::function<void()> callback;
    // All below under the service lock.
    uint32_t deadline = 0;
    uint64_t sequence = 0;  // orders equal deadlines
    size_t heap_index = kNotQueued;
    bool running = false;
    uint32_t cancelling = 0;  // Cancels waiting for the running callback
    // Set while the callback is not running; what a Cancel from another thread waits on.
    platform::Event idle{platform::EventReset::Manual, true, "TimerService CreateEvent() failed."};
};

class TimerService {
public:
    using SlotPtr = std::shared_ptr<TimerEntry::Slot>;

    // Shared with every entry: static destruction order across the library's files is
    // not fixed, and connections torn down when the library goes still cancel theirs.
    static std::shared_ptr<TimerService> Instance() {
        static const std::shared_ptr<TimerService> service(new TimerService());
        return service;
    }
    ~TimerService() {
        // A thread that ended itself inside the last callback waits to be joined.
        if (m_ended) m_thread.Join();
    }

    void AddUser();
    void RemoveUser();
    void Schedule(const SlotPtr& slot, uint32_t deadline);
    void Cancel(const SlotPtr& slot);
    bool IsScheduled(const SlotPtr& slot);
    bool HasThread();

private:
    TimerService() = default;

    void Run();
    // Under m_lock: whether a runs before b.
    static bool Before(const TimerEntry::Slot& a, const TimerEntry::Slot& b) {
        const int32_t d = static_cast<int32_t>(a.deadline - b.deadline);
        return d < 0 || (d == 0 && a.sequence < b.sequence);
    }
    void Place(size_t index);
    void SiftUp(size_t index);
    void SiftDown(size_t index);
    void Unqueue(TimerEntry::Slot& slot);

    // Held while the thread is started or stopped; never taken on the timer thread.
    platform::CriticalSection m_lifecycle_lock;
    platform::CriticalSection m_lock;  // the heap, the slots' fields, the counts below
    std::vector<SlotPtr> m_heap;
    uint64_t m_next_sequence = 0;
    uint32_t m_users = 0;
    bool m_retire = false;  // the last user left on the timer thread: end after the callback
    bool m_ended = false;   // the thread ended itself and waits to be joined
    platform::Event m_wake{platform::EventReset::Auto, false, "TimerService CreateEvent() failed."};
    WorkerThread m_thread{"TimerService"};
};

void TimerService::AddUser() {
    CLock life(&m_lifecycle_lock);
    bool start = false;
    {
        CLock lock(&m_lock);
        // Room in the heap for every entry there is, so that scheduling never allocates:
        // a Schedule that could fail half-way would leave the heap and the slot at odds.
        if (m_heap.capacity() <= m_users) m_heap.reserve(std::max<size_t>(16, 2 * m_heap.capacity()));
        if (m_users++ == 0) {
            if (m_retire) {
                m_retire = false;  // not ended yet: it goes on
            } else {
                start = true;
            }
        }
    }
    if (!start) return;
    // A thread that ended itself is past the lock and about to return.
    m_thread.Join();
    {
        CLock lock(&m_lock);
        m_ended = false;
    }
    if (!m_thread.Start([this] { Run(); })) {
        CLock lock(&m_lock);
        --m_users;
        throw std::runtime_error("TimerService CreateThread() failed.");
    }
}

void TimerService::RemoveUser() {
    if (m_thread.IsCurrent()) {
        CLock lock(&m_lock);
        if (--m_users == 0) m_retire = true;
        return;
    }
    CLock life(&m_lifecycle_lock);
    {
        CLock lock(&m_lock);
        if (--m_users != 0) return;
    }
    // The system has ended every other thread of an exiting process already.
    if (platform::processIsExiting()) return;
    m_thread.Stop();
    CLock lock(&m_lock);
    m_ended = false;
    m_heap.clear();  // nothing is left in it: every entry cancelled before it went
}

void TimerService::Schedule(const SlotPtr& slot, uint32_t deadline) {
    bool first = false;
    {
        CLock lock(&m_lock);
        if (slot->cancelling != 0) return;
        slot->deadline = deadline;
        slot->sequence = m_next_sequence++;
        if (slot->heap_index == TimerEntry::Slot::kNotQueued) {
            m_heap.push_back(slot);  // within the room AddUser made
            slot->heap_index = m_heap.size() - 1;
        }
        Place(slot->heap_index);
        first = slot->heap_index == 0;
    }
    // Only a new first deadline changes how long the thread sleeps.
    if (first) m_wake.Set();
}

void TimerService::Cancel(const SlotPtr& slot) {
    CCritLock lock(&m_lock);
    lock.Lock();
    Unqueue(*slot);
    if (!slot->running || m_thread.IsCurrent()) return;
    ++slot->cancelling;
    lock.Release();
    slot->idle.Wait(platform::kInfinite);
    lock.Lock();
    --slot->cancelling;
}

bool TimerService::IsScheduled(const SlotPtr& slot) {
    CLock lock(&m_lock);
    return slot->heap_index != TimerEntry::Slot::kNotQueued;
}

bool TimerService::HasThread() {
    CLock life(&m_lifecycle_lock);
    CLock lock(&m_lock);
    return m_thread.HasThread() && !m_ended;
}

void TimerService::Place(size_t index) {
    const TimerEntry::Slot* slot = m_heap[index].get();
    SiftUp(index);
    SiftDown(slot->heap_index);
}

void TimerService::SiftUp(size_t index) {
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!Before(*m_heap[index], *m_heap[parent])) break;
        std::swap(m_heap[index], m_heap[parent]);
        m_heap[index]->heap_index = index;
        m_heap[parent]->heap_index = parent;
        index = parent;
    }
}

void TimerService::SiftDown(size_t index) {
    const size_t size = m_heap.size();
    while (index < size) {
        size_t first = index;
        const size_t left = 2 * index + 1;
        const size_t right = left + 1;
        if (left < size && Before(*m_heap[left], *m_heap[first])) first = left;
        if (right < size && Before(*m_heap[right], *m_heap[first])) first = right;
        if (first == index) break;
        std::swap(m_heap[index], m_heap[first]);
        m_heap[index]->heap_index = index;
        m_heap[first]->heap_index = first;
        index = first;
    }
}

void TimerService::Unqueue(TimerEntry::Slot& slot) {
    const size_t index = slot.heap_index;
    if (index == TimerEntry::Slot::kNotQueued) return;
    slot.heap_index = TimerEntry::Slot::kNotQueued;
    const size_t last = m_heap.size() - 1;
    if (index != last) {
        m_heap[index] = std::move(m_heap[last]);
        m_heap[index]->heap_index = index;
    }
    m_heap.pop_back();
    if (index < m_heap.size()) Place(index);
}

void TimerService::Run() {
    t_onTimerThread = true;
    const platform::Handle waits[2] = {m_thread.StopEvent(), m_wake.handle()};
    for (;;) {
        SlotPtr due;
        uint32_t waitMs = platform::kInfinite;
        {
            CLock lock(&m_lock);
            if (m_retire) {
                if (m_users == 0) {
                    m_retire = false;
                    m_ended = true;
                    return;
                }
                m_retire = false;
            }
            if (!m_heap.empty()) {
                const int32_t left = static_cast<int32_t>(m_heap.front()->deadline - platform::tickCount());
                if (left <= 0) {
                    due = m_heap.front();
                    Unqueue(*due);
                    due->running = true;
                    due->idle.Reset();
                } else {
                    waitMs = static_cast<uint32_t>(left);
                }
            }
        }
        if (!due) {
            if (platform::waitAny(2, waits, waitMs) == platform::kWaitObject0) return;
            continue;
        }
        try {
            due->callback();
        } catch (const std::exception& e) {
            ConsoleLine(L"%S, Unhandled Exception in a timer callback, %S!\r\n", m_thread.Name(), e.what());
        } catch (...) {
            ConsoleLine(L"%S, Unhandled Exception in a timer callback!\r\n", m_thread.Name());
        }
        {
            CLock lock(&m_lock);
            due->running = false;
            due->idle.Set();
        }
        // A stop asked for while the callback ran is seen by the next wait or here.
        if (m_thread.IsStopRequested()) return;
    }
}

TimerEntry::TimerEntry(std::function<void()> callback)
    : m_service(TimerService::Instance()), m_slot(std::make_shared<Slot>(std::move(callback))) {
    m_service->AddUser();
}

TimerEntry::~TimerEntry() {
    m_service->Cancel(m_slot);
    m_service->RemoveUser();
}

void TimerEntry::ScheduleIn(uint32_t delayMs) {
    if (delayMs > kMaxDelayMs) delayMs = kMaxDelayMs;
    m_service->Schedule(m_slot, platform::tickCount() + delayMs);
}

void TimerEntry::ScheduleAt(uint32_t deadlineTick) {
    const uint32_t now = platform::tickCount();
    // Past deadlines (a negative distance) stay as they are: they run at once.
    const int32_t ahead = static_cast<int32_t>(deadlineTick - now);
    if (ahead > static_cast<int32_t>(kMaxDelayMs)) deadlineTick = now + kMaxDelayMs;
    m_service->Schedule(m_slot, deadlineTick);
}

void TimerEntry::Cancel() {
    m_service->Cancel(m_slot);
}

bool TimerEntry::IsScheduled() const {
    return m_service->IsScheduled(m_slot);
}

bool OnTimerThread() {
    return t_onTimerThread;
}

bool TimerThreadRunningForTesting() {
    return TimerService::Instance()->HasThread();
}

}  // namespace runtime
