#pragma once
// An object with its own worker thread and a controlled start and stop
// (CBrelThreadObject), and a worker that waits on a changing set of handles
// (CBrelThreadObjectEx). Progress and error texts go to the debugger output.
#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"

// The name of T as it appears in the texts of CBrelThreadObject<T>.
template <class T>
struct CBrelClassName {
    static std::string Get() { return typeid(T).name(); }
};

template <class T>
class CBrelThreadObject {
public:
    CBrelThreadObject()
        : m_stop_event(platform::createEvent(true, false)), m_running_event(platform::createEvent(true, false)) {}

    virtual ~CBrelThreadObject() {
        if (m_running_event) platform::closeHandle(m_running_event);
        if (m_stop_event) platform::closeHandle(m_stop_event);
        if (HasThread()) platform::closeHandle(m_thread_handle);
    }
    CBrelThreadObject(const CBrelThreadObject&) = delete;
    CBrelThreadObject& operator=(const CBrelThreadObject&) = delete;

    virtual uint32_t ThreadInit(platform::Handle stopEvent) = 0;
    virtual uint32_t Run(platform::Handle stopEvent) = 0;
    virtual uint32_t ThreadExit() = 0;
    virtual void OnStopRequested() {}
    virtual uint32_t ThreadPrologue(uint32_t /*size*/, void* /*buffer*/) { return 0; }

    virtual bool WaitForEnd(uint32_t timeoutMs) {
        if (!HasThread()) return true;
        return platform::waitOne(m_thread_handle, timeoutMs) != platform::kWaitTimeout;
    }

    virtual bool StartThread(bool bLog, const wchar_t* szInfo) {
        return StartWithTimeOut(platform::kInfinite, bLog, szInfo);
    }

    virtual bool StartWithTimeOut(uint32_t timeoutMs, bool bLog, const wchar_t* szInfo) {
        const std::string fn = FunctionName("StartWithTimeOut");
        const wchar_t* info = szInfo ? szInfo : L"NULL";
        if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s)\r\n", fn, info);
        if (HasThread() || m_thread_id != 0) {
            runtime::DebuggerWide(L"%S, Thread already running, leave.\r\n", fn);
            return false;
        }
        platform::resetEvent(m_stop_event);
        platform::resetEvent(m_running_event);

        auto* block = new StartBlock{this, m_stop_event, m_running_event};
        platform::Handle thread = platform::createSuspendedThread(&StartRoutine, block, &m_thread_id);
        if (!thread) {
            delete block;
            m_thread_id = 0;
            runtime::DebuggerWide(L"%S, Failed to create thead. leave.\r\n", fn);
            return false;
        }
        m_thread_handle = thread;
        if (platform::resumeThread(thread) == platform::kWaitFailed) {
            delete block;
            platform::closeHandle(thread);
            m_thread_handle = nullptr;
            // The thread never ran: forget its id too, so that the object stays usable.
            m_thread_id = 0;
            runtime::DebuggerWide(L"%S, Failed to resume thead. leave.\r\n", fn);
            return false;
        }

        const platform::Handle waits[3] = {m_running_event, thread, m_stop_event};
        const uint32_t result = platform::waitAny(3, waits, timeoutMs);
        if (result == platform::kWaitObject0) {
            if (bLog)
                runtime::DebuggerWide(L"%S(szInfo=%s), hThread: 0x%08x, dwThreadId: 0x%08x\r\n", fn, info,
                                      thread, m_thread_id);
            return true;
        }
        if (result == platform::kWaitFailed)
            runtime::DebuggerWide(L"%S, Invalid wait handles (or params)!\r\n", fn);
        else if (result == platform::kWaitTimeout)
            runtime::DebuggerWide(L"%S, Timeout!\r\n", fn);
        else
            runtime::DebuggerWide(L"%S, Unexpected!\r\n", fn);
        return false;
    }

    virtual bool Stop(bool bLog, const wchar_t* szInfo) {
        const std::string fn = FunctionName("Stop");
        const wchar_t* info = szInfo ? szInfo : L"NULL";
        if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s)\r\n", fn, info);
        if (!HasThread() || m_thread_id == 0) {
            runtime::DebuggerWide(L"%S(szInfo=%s), Already stopped\r\n", fn, info);
            return true;
        }
        platform::setEvent(m_stop_event);
        OnStopRequested();
        if (bLog)
            runtime::DebuggerWide(L"%S(szInfo=%s), Wait: hThread: 0x%08x, dwThreadId: 0x%08x\r\n", fn, info,
                                  m_thread_handle, m_thread_id);
        if (platform::waitOne(m_thread_handle, platform::kInfinite) != platform::kWaitObject0) {
            if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s) -> Exit : FALSE\r\n", fn, info);
            return false;
        }
        platform::closeHandle(m_thread_handle);
        m_thread_handle = nullptr;
        m_thread_id = 0;
        if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s) -> Exit : TRUE\r\n", fn, info);
        return true;
    }

    uint32_t GetThreadId() const { return m_thread_id; }
    platform::Handle GetThreadHandle() const { return m_thread_handle; }

protected:
    bool HasThread() const { return m_thread_handle != nullptr && m_thread_handle != platform::kInvalidHandle; }

    uint32_t m_thread_id = 0;
    platform::Handle m_thread_handle = nullptr;
    platform::Handle m_stop_event;
    platform::Handle m_running_event;

private:
    struct StartBlock {
        CBrelThreadObject* object;
        platform::Handle stopEvent;
        platform::Handle runningEvent;
    };

    static std::string FunctionName(const char* method) {
        std::string inner = CBrelClassName<T>::Get();
        std::string name = "CBrelThreadObject<" + inner;
        name += (!inner.empty() && inner.back() == '>') ? " >::" : ">::";
        return name + method;
    }

    static uint32_t StartRoutine(void* argument) {
        auto* block = static_cast<StartBlock*>(argument);
        if (!block || !block->stopEvent) {
            delete block;
            return 1;
        }
        CBrelThreadObject* self = block->object;
        unsigned char scratch[64] = {};
        self->ThreadPrologue(sizeof scratch, scratch);
        if (self->ThreadInit(block->stopEvent) == 1) {
            platform::setEvent(block->runningEvent);
            self->Run(block->stopEvent);
        }
        self->ThreadExit();
        platform::resetEvent(block->runningEvent);
        delete block;
        return 0;
    }
};

// {id, time-out in ms} of the nearest deadline, filled in by GetNextTimeOut.
struct CBrelNextTimeOut {
    int32_t id = -1;
    uint32_t timeout = platform::kInfinite;
};

template <class T>
class CBrelThreadObjectEx : public CBrelThreadObject<T> {
public:
    using HandleList = std::vector<std::pair<platform::Handle, int32_t>>;
    static constexpr int32_t kStopEventId = -1001;
    static constexpr int32_t kChangedEventId = -1000;

    CBrelThreadObjectEx() : m_changed_event(platform::createEvent(false, false)) {}
    ~CBrelThreadObjectEx() override {
        if (m_changed_event) platform::closeHandle(m_changed_event);
    }

    // Adds a handle to the worker's wait set; false (and the old pair kept) when the id
    // is already present. Any thread.
    bool AddHandle(int32_t id, platform::Handle handle) {
        CLock lock(&m_list_lock);
        for (const auto& entry : m_handle_list)
            if (entry.second == id) return false;
        m_handle_list.emplace_back(handle, id);
        std::stable_sort(m_handle_list.begin(), m_handle_list.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        m_changed = 1;
        platform::setEvent(m_changed_event);
        return true;
    }

    virtual void OnHandleSignaled(int32_t id, bool& keepRunning) = 0;
    virtual void OnHandleAbandoned(int32_t /*id*/, bool& /*keepRunning*/) {}
    virtual void OnTimeOut(int32_t /*id*/, uint32_t /*now*/) {}
    virtual void GetNextTimeOut(uint32_t /*now*/, CBrelNextTimeOut& /*next*/) {}
    virtual void OnWaitFailed(uint32_t /*count*/, const platform::Handle* /*handles*/, bool& keepRunning) {
        keepRunning = false;
    }
    virtual void OnInitHandles(HandleList& /*list*/) {}

    // Each run starts from an empty wait set. It is emptied here, before the worker
    // exists, rather than by the worker: a handle added as soon as the start has
    // returned must not be wiped out by a worker that is only just getting to Run.
    bool StartWithTimeOut(uint32_t timeoutMs, bool bLog, const wchar_t* szInfo) override {
        if (!this->HasThread() && this->m_thread_id == 0) {
            CLock lock(&m_list_lock);
            m_handle_list.clear();
        }
        return CBrelThreadObject<T>::StartWithTimeOut(timeoutMs, bLog, szInfo);
    }

    uint32_t Run(platform::Handle stopEvent) override {
        platform::setEvent(m_changed_event);
        AddHandle(kChangedEventId, m_changed_event);
        AddHandle(kStopEventId, stopEvent);
        OnInitHandles(m_handle_list);

        bool keepRunning = true;
        while (keepRunning) {
            {
                CLock lock(&m_list_lock);
                if (m_changed) {
                    m_wait_array.clear();
                    m_id_array.clear();
                    for (const auto& entry : m_handle_list) {
                        m_wait_array.push_back(entry.first);
                        m_id_array.push_back(entry.second);
                    }
                    m_changed = 0;
                }
            }
            CBrelNextTimeOut next;
            GetNextTimeOut(platform::tickCount(), next);

            const uint32_t count = static_cast<uint32_t>(m_wait_array.size());
            const uint32_t result = platform::waitAny(count, m_wait_array.data(), next.timeout);
            if (result == platform::kWaitFailed) {
                OnWaitFailed(count, m_wait_array.data(), keepRunning);
            } else if (result == platform::kWaitTimeout) {
                OnTimeOut(next.id, platform::tickCount());
            } else if (result >= platform::kWaitAbandoned0 && result < platform::kWaitAbandoned0 + count) {
                int32_t id = 0;
                if (!IdAt(result - platform::kWaitAbandoned0, id)) break;
                OnHandleAbandoned(id, keepRunning);
            } else if (result < platform::kWaitObject0 + count) {
                int32_t id = 0;
                if (!IdAt(result - platform::kWaitObject0, id)) continue;
                if (id == kStopEventId) break;
                if (id != kChangedEventId) OnHandleSignaled(id, keepRunning);
            }
        }
        m_wait_array.clear();
        m_wait_array.shrink_to_fit();
        return 1;
    }

protected:
    HandleList m_handle_list;
    std::vector<int32_t> m_id_array;
    uint32_t m_changed = 0;
    platform::CriticalSection m_list_lock;
    platform::Handle m_changed_event;

private:
    bool IdAt(uint32_t index, int32_t& id) {
        CLock lock(&m_list_lock);
        if (index >= m_id_array.size()) return false;
        id = m_id_array[index];
        return true;
    }

    std::vector<platform::Handle> m_wait_array;
};
