#pragma once
// Owners of kernel objects: a move-only handle that closes what it holds, and an event and
// a semaphore built on it. A raw Handle stays what waitAny takes; these only decide when
// the object goes away (with its owner, in member order). No virtual dispatch: the calls
// below reach the backend chosen at build time.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/Handle.h"
#include "platform/Waitable.h"

namespace platform {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle handle) noexcept : m_handle(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : m_handle(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    Handle get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr && m_handle != kInvalidHandle; }
    // Gives the handle up without closing it.
    Handle release() noexcept { return std::exchange(m_handle, nullptr); }
    void reset(Handle handle = nullptr) noexcept {
        Handle old = std::exchange(m_handle, handle);
        if (old != nullptr && old != kInvalidHandle) closeHandle(old);
    }

private:
    Handle m_handle = nullptr;
};

enum class EventReset { Manual, Auto };

class Event {
public:
    // failureText is what a failed creation throws (std::runtime_error), so each owner keeps
    // the text its callers know.
    Event(EventReset reset, bool initiallySignalled, const std::string& failureText = "CreateEvent() failed.")
        : m_handle(createEvent(reset == EventReset::Manual, initiallySignalled)) {
        if (!m_handle) throw std::runtime_error(failureText);
    }

    bool Set() const { return setEvent(m_handle.get()); }
    bool Reset() const { return resetEvent(m_handle.get()); }
    uint32_t Wait(uint32_t timeoutMs) const { return waitOne(m_handle.get(), timeoutMs); }
    bool IsSignalled() const { return waitOne(m_handle.get(), 0) == kWaitObject0; }
    Handle handle() const { return m_handle.get(); }

private:
    OwnedHandle m_handle;
};

class Semaphore {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount, const std::string& failureText = "CreateSemaphore() failed.")
        : m_handle(createSemaphore(initialCount, maximumCount)) {
        if (!m_handle) throw std::runtime_error(failureText);
    }

    bool Release(int32_t count = 1, int32_t* previousCount = nullptr) const {
        return releaseSemaphore(m_handle.get(), count, previousCount);
    }
    uint32_t Wait(uint32_t timeoutMs) const { return waitOne(m_handle.get(), timeoutMs); }
    Handle handle() const { return m_handle.get(); }

private:
    OwnedHandle m_handle;
};

}  // namespace platform
