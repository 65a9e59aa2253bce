#pragma once
// Bounded FIFOs between stack threads. A manual-reset event mirrors "not empty" so that a
// consumer can wait on several FIFOs at once.
#include <atomic>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Handle.h"
#include "platform/OwnedHandle.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"

namespace OrvStack {

// An empty container to move items into, so that they can be destroyed outside a lock,
// or none when there is no memory for one (an empty deque allocates).
template <typename T>
std::optional<std::deque<T>> EmptyDeque() noexcept {
    try {
        return std::optional<std::deque<T>>(std::in_place);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// A FIFO's items in one ring of slots (a power of two) that doubles when it is full and never shrinks by
// itself: a FIFO filled and worked off again and again allocates nothing (a deque takes and
// frees a block every few items). A slot let go holds a default item, so nothing it held is
// kept alive.
template <typename T>
class RingQueue {
public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    T& front() { return m_slots[m_head]; }
    T& back() { return (*this)[m_count - 1]; }
    T& operator[](size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
    const T& operator[](size_t i) const { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }

    void push_back(const T& item) {
        if (m_count == m_slots.size()) Grow();
        (*this)[m_count] = item;
        ++m_count;
    }
    void pop_front() {
        m_slots[m_head] = T();
        m_head = (m_head + 1) & (m_slots.size() - 1);
        --m_count;
    }
    void pop_back() {
        back() = T();
        --m_count;
    }
    void clear() {
        while (!empty()) pop_back();
        m_head = 0;
    }
    // Takes the other's slots (and items) in exchange for its own, allocating nothing.
    void swap(RingQueue& other) noexcept {
        m_slots.swap(other.m_slots);
        std::swap(m_head, other.m_head);
        std::swap(m_count, other.m_count);
    }

private:
    void Grow() {
        std::vector<T> slots(m_slots.empty() ? 16 : m_slots.size() * 2);
        for (size_t i = 0; i < m_count; ++i) slots[i] = std::move((*this)[i]);
        m_slots.swap(slots);
        m_head = 0;
    }

    std::vector<T> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
};

// How much of a FIFO's capacity an item takes: 1, or what the item says (an item that
// carries several packets counts each of them).
template <typename T>
size_t FifoWeightOf(const T& item) {
    if constexpr (requires { item.Weight(); })
        return item.Weight();
    else
        return 1;
}

template <typename T>
class CFifo {
public:
    explicit CFifo(uint32_t capacity = 128)
        : m_capacity(capacity),
          m_not_empty(platform::EventReset::Manual, false, "CFifo::CFifo() CreateEvent() failed!") {}

    virtual ~CFifo() = default;

    CFifo(const CFifo&) = delete;
    CFifo& operator=(const CFifo&) = delete;

    // Called under the lock after every successful removal.
    virtual void OnPop() {}

    // Returns the new size.
    virtual size_t push(const T& item) {
        size_t size = 0;
        {
            CLock lock(&m_lock);
            if (m_weight >= m_capacity) throw std::runtime_error("CFifo::push() Queue size overflow!");
            m_items.push_back(item);
            m_weight += FifoWeightOf(item);
            size = m_items.size();
            m_count.store(size);
        }
        // Outside the lock, which the woken consumer needs at once. A consumer that took
        // the item meanwhile finds the FIFO empty and resets the event again.
        m_not_empty.Set();
        return size;
    }

    // Allocates nothing that it needs: it runs in destructors and when memory is short.
    virtual void Clear() {
        // Destroy the items outside the lock: releasing a message may release a queue. The
        // slots go with them (the FIFO makes new ones when it fills again).
        RingQueue<T> removed;
        CLock lock(&m_lock);
        removed.swap(m_items);
        m_count.store(0);
        m_weight = 0;
        m_not_empty.Reset();
    }

    // Lets a consumer that waits look at the FIFO (it finds it empty and waits again).
    void Wake() { m_not_empty.Set(); }

    // Blocks until an item is available.
    T pop() {
        for (;;) {
            if (m_not_empty.Wait(platform::kInfinite) != platform::kWaitObject0)
                throw std::runtime_error("CFifo::pop() WaitForSingleObject() failed!");
            CLock lock(&m_lock);
            if (m_items.empty()) {
                m_not_empty.Reset();  // set late by a push whose item is gone
                continue;
            }
            T item = m_items.front();
            m_items.pop_front();
            m_weight -= FifoWeightOf(item);
            m_count.store(m_items.size());
            if (m_items.empty()) m_not_empty.Reset();
            OnPop();
            return item;
        }
    }

    // Visits every item once, in order; items for which keep(item, argument) answers true
    // stay, in their order.
    // Sorting them out allocates nothing, so that a shortage of memory can neither stop it
    // half-way nor change the order of what stays.
    template <typename Predicate, typename Argument>
    void RemoveIf(Predicate keep, const Argument& argument) {
        // Destroyed outside the lock, as in Clear, when there is room to hold them.
        std::optional<std::deque<T>> removed = EmptyDeque<T>();
        CLock lock(&m_lock);
        // Kept items move up in their order by swaps; the others gather behind them.
        size_t kept = 0;
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (!keep(m_items[i], argument)) continue;
            if (i != kept) std::swap(m_items[kept], m_items[i]);
            ++kept;
        }
        while (m_items.size() > kept) {
            if (removed) {
                try {
                    removed->push_back(std::move(m_items.back()));
                } catch (const std::bad_alloc&) {
                    removed.reset();  // the rest go here (a failed push moved nothing)
                }
            }
            m_items.pop_back();
        }
        m_weight = 0;
        for (size_t i = 0; i < m_items.size(); ++i) m_weight += FifoWeightOf(m_items[i]);
        m_count.store(m_items.size());
        if (m_items.empty()) m_not_empty.Reset();
    }

    size_t size() const {
        CLock lock(&m_lock);
        return m_items.size();
    }
    // What the items take of the capacity (their count, unless some weigh more).
    size_t weight() const {
        CLock lock(&m_lock);
        return m_weight;
    }

    // Without the lock, which a consumer holding the FIFO back keeps: whether anything was
    // queued when last looked at. A push that returned before this call is seen.
    bool IsEmptyNow() const { return m_count.load() == 0; }

    uint32_t GetCapacity() const { return m_capacity; }
    platform::CriticalSection& GetLock() const { return m_lock; }
    platform::Handle GetEvent() const { return m_not_empty.handle(); }

protected:
    const uint32_t m_capacity;
    RingQueue<T> m_items;
    mutable platform::CriticalSection m_lock;
    platform::Event m_not_empty;
    std::atomic<size_t> m_count{0};  // m_items.size(), written under m_lock
    size_t m_weight = 0;             // the items' weights, under m_lock; the marks count it
};

// Never refuses a message unless asked to: beyond the capacity it counts the overflow and
// still appends. While it is overflowed, a producer that may wait (push with a wait) is
// held back until the consumer has brought the size below the low-water mark (and let it
// go: ReleaseWaitingProducers), so that it is slowed down rather than losing data. The consumer holds no lock while it works: a
// handler it runs may wait for a producer, which then gets its bound, not a deadlock.
template <typename T>
class CFifoEx : public CFifo<T> {
public:
    explicit CFifoEx(uint32_t capacity = 128)
        : CFifo<T>(capacity),
          m_low_water(capacity / 5 * 4),
          m_room(platform::EventReset::Manual, true, "CFifo::CFifo() CreateEvent() failed!") {}

    using CFifo<T>::push;

    void OnPop() override {
        if (m_overflow.load() != 0 && this->m_weight < m_low_water) m_overflow.exchange(0);
    }

    // Lets held-back producers go once the overflow has cleared (always, when forced): the
    // consumer calls it when it is done with a message, so that a producer gets in only
    // after the message that brought the FIFO below its low-water mark.
    void ReleaseWaitingProducers(bool force = false) {
        if (!m_room_closed.load()) return;
        CLock lock(&this->m_lock);
        if (!m_room_closed.load() || (!force && m_overflow.load() != 0)) return;
        m_room_closed.store(false);
        m_room.Set();
    }

    // Never held back.
    virtual size_t push(const T& item, bool throwOnOverflow) { return Push(item, throwOnOverflow, false); }

    // As push, but while the FIFO is overflowed the producer waits for room at most waitMs
    // (0xFFFFFFFF: as long as it takes). Returns 0, having added nothing, when the time ran
    // out. With deferWake the consumer is woken only once kWakeBatch items wait, by any
    // other push, or by FlushBatchedWake: for a producer that adds a run of items at once.
    size_t push(const T& item, bool throwOnOverflow, uint32_t waitMs, bool deferWake = false) {
        if (m_overflow.load() != 0) {
            // A consumer asleep on deferred items would never make room.
            FlushBatchedWake();
            if (m_room.Wait(waitMs) != platform::kWaitObject0) return 0;
        }
        return Push(item, throwOnOverflow, deferWake);
    }

    // Wakes the consumer for items whose push deferred it.
    void FlushBatchedWake() {
        if (m_wake_batched.exchange(false)) this->m_not_empty.Set();
    }

    static constexpr size_t kWakeBatch = 32;

    void Clear() override {
        CFifo<T>::Clear();
        // Nothing is left to wait for: producers held back go on.
        m_overflow.exchange(0);
        ReleaseWaitingProducers(true);
    }

    virtual bool TryPop(T& item) {
        CLock lock(&this->m_lock);
        if (this->m_items.empty()) {
            this->m_not_empty.Reset();  // set late by a push whose item is gone
            return false;
        }
        item = std::move(this->m_items.front());
        this->m_items.pop_front();
        this->m_weight -= FifoWeightOf(item);
        this->m_count.store(this->m_items.size());
        if (this->m_items.empty()) {
            this->m_not_empty.Reset();
            m_wake_batched.store(false);  // the consumer has seen them all
        }
        OnPop();
        return true;
    }

    virtual uint32_t IsOverflowed() const { return m_overflow.load(); }
    uint32_t GetLowWaterMark() const { return m_low_water; }

private:
    size_t Push(const T& item, bool throwOnOverflow, bool deferWake) {
        size_t size = 0;
        bool wakeBatched = false;
        {
            CLock lock(&this->m_lock);
            if (this->m_weight >= this->m_capacity) {
                if (m_overflow++ == 0) {
                    m_room_closed.store(true);
                    m_room.Reset();
                }
                if (throwOnOverflow) throw std::runtime_error("CFifoEx::push() Queue size overflow!");
            }
            this->m_items.push_back(item);
            this->m_weight += FifoWeightOf(item);
            size = this->m_items.size();
            this->m_count.store(size);
            if (deferWake && size < kWakeBatch) {
                // Behind other items the wake is batched already or was given.
                if (size == 1) m_wake_batched.store(true);
                return size;
            }
            wakeBatched = m_wake_batched.exchange(false);
        }
        // Outside the lock, as in CFifo::push. The event is reset only under the lock when
        // the FIFO is empty, so behind a first item it is set already (or about to be, by
        // that item's push), unless that push deferred it.
        if (size == 1 || wakeBatched) this->m_not_empty.Set();
        return size;
    }

    std::atomic<uint32_t> m_overflow{0};
    const uint32_t m_low_water;
    platform::Event m_room;                  // set while producers may push without waiting
    std::atomic<bool> m_room_closed{false};  // m_room is reset; written under the lock
    // Items wait whose push deferred the consumer's wake; set under the lock.
    std::atomic<bool> m_wake_batched{false};
};

}  // namespace OrvStack
