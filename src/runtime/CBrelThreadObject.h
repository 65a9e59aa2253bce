#pragma once
// An object with its own worker thread and a controlled start and stop
// (CBrelThreadObject), and a worker that waits on a changing set of handles
// (CBrelThreadObjectEx). Progress and error texts go to the debugger output.
// Kept as the design describes it and tested (under CBrelTimerT); the stack's own threads
// are WorkerThreads (runtime/WorkerThread.h) and its timers the TimerService.
#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/OwnedHandle.h"
#include "platform/Threads.h"
#include "platform/Waitable.h"
#include "runtime/CLock.h"
#include "runtime/TextFormat.h"
#include "runtime/WorkerThread.h"

// The name of T as it appears in the texts of CBrelThreadObject<T>.
template <class T>
struct CBrelClassName {
    static std::string Get() { return typeid(T).name(); }
};

template <class T>
class CBrelThreadObject {
public:
    CBrelThreadObject()
        : m_running_event(platform::EventReset::Manual, false),
          m_worker(FunctionName("Run"), platform::ThreadPriority::Normal, runtime::WorkerThread::Naming::None) {}

    // The worker is stopped by the owner; a thread still there is only closed.
    virtual ~CBrelThreadObject() = default;
    CBrelThreadObject(const CBrelThreadObject&) = delete;
    CBrelThreadObject& operator=(const CBrelThreadObject&) = delete;

    virtual uint32_t ThreadInit(platform::Handle stopEvent) = 0;
    virtual uint32_t Run(platform::Handle stopEvent) = 0;
    virtual uint32_t ThreadExit() = 0;
    virtual void OnStopRequested() {}
    virtual uint32_t ThreadPrologue(uint32_t /*size*/, void* /*buffer*/) { return 0; }

    virtual bool WaitForEnd(uint32_t timeoutMs) {
        if (!HasThread()) return true;
        return platform::waitOne(m_worker.Handle(), timeoutMs) != platform::kWaitTimeout;
    }

    virtual bool StartThread(bool bLog, const wchar_t* szInfo) {
        return StartWithTimeOut(platform::kInfinite, bLog, szInfo);
    }

    virtual bool StartWithTimeOut(uint32_t timeoutMs, bool bLog, const wchar_t* szInfo) {
        const std::string fn = FunctionName("StartWithTimeOut");
        const wchar_t* info = szInfo ? szInfo : L"NULL";
        if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s)\r\n", fn, info);
        if (HasThread()) {
            runtime::DebuggerWide(L"%S, Thread already running, leave.\r\n", fn);
            return false;
        }
        m_running_event.Reset();
        // Start resets the stop event before the thread exists.
        if (!m_worker.Start([this] { ThreadBody(); })) {
            runtime::DebuggerWide(L"%S, Failed to create thead. leave.\r\n", fn);
            return false;
        }

        const platform::Handle waits[3] = {m_running_event.handle(), m_worker.Handle(), m_worker.StopEvent()};
        const uint32_t result = platform::waitAny(3, waits, timeoutMs);
        if (result == platform::kWaitObject0) {
            if (bLog)
                runtime::DebuggerWide(L"%S(szInfo=%s), hThread: 0x%08x, dwThreadId: 0x%08x\r\n", fn, info,
                                      m_worker.Handle(), m_worker.Id());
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
        if (!HasThread()) {
            runtime::DebuggerWide(L"%S(szInfo=%s), Already stopped\r\n", fn, info);
            return true;
        }
        m_worker.RequestStop();
        OnStopRequested();
        if (bLog)
            runtime::DebuggerWide(L"%S(szInfo=%s), Wait: hThread: 0x%08x, dwThreadId: 0x%08x\r\n", fn, info,
                                  m_worker.Handle(), m_worker.Id());
        // On the worker itself the join cannot happen: only signalled.
        m_worker.Join();
        if (m_worker.HasThread()) {
            if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s) -> Exit : FALSE\r\n", fn, info);
            return false;
        }
        if (bLog) runtime::DebuggerWide(L"%S(szInfo=%s) -> Exit : TRUE\r\n", fn, info);
        return true;
    }

    uint32_t GetThreadId() const { return m_worker.Id(); }
    platform::Handle GetThreadHandle() const { return m_worker.Handle(); }

protected:
    bool HasThread() const { return m_worker.HasThread(); }
    platform::Handle StopEvent() const { return m_worker.StopEvent(); }

private:
    static std::string FunctionName(const char* method) {
        std::string inner = CBrelClassName<T>::Get();
        std::string name = "CBrelThreadObject<" + inner;
        name += (!inner.empty() && inner.back() == '>') ? " >::" : ">::";
        return name + method;
    }

    void ThreadBody() {
        const platform::Handle stopEvent = m_worker.StopEvent();
        unsigned char scratch[64] = {};
        ThreadPrologue(sizeof scratch, scratch);
        if (ThreadInit(stopEvent) == 1) {
            m_running_event.Set();
            Run(stopEvent);
        }
        ThreadExit();
        m_running_event.Reset();
    }

    platform::Event m_running_event;
    // Last: the thread uses the event above until it ends.
    runtime::WorkerThread m_worker;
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

    CBrelThreadObjectEx() : m_changed_event(platform::EventReset::Auto, false) {}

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
        m_changed_event.Set();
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
        if (!this->HasThread()) {
            CLock lock(&m_list_lock);
            m_handle_list.clear();
        }
        return CBrelThreadObject<T>::StartWithTimeOut(timeoutMs, bLog, szInfo);
    }

    uint32_t Run(platform::Handle stopEvent) override {
        m_changed_event.Set();
        AddHandle(kChangedEventId, m_changed_event.handle());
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
    platform::Event m_changed_event;

private:
    bool IdAt(uint32_t index, int32_t& id) {
        CLock lock(&m_list_lock);
        if (index >= m_id_array.size()) return false;
        id = m_id_array[index];
        return true;
    }

    std::vector<platform::Handle> m_wait_array;
};
