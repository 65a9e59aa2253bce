#pragma once
// A callback-driven worker thread: the body is an IThreadMain, the thread's controls
// (running flag, stop event) are offered to the body through IThreadHandler.
#include <atomic>
#include <cstdint>

#include "platform/OwnedHandle.h"
#include "runtime/Thread.h"

namespace OrvStack {

class IThreadHandler;

class IThreadMain {
public:
    virtual ~IThreadMain() = default;
    virtual uint32_t Run(int32_t argument, IThreadHandler* handler) = 0;
};

class IThreadHandler {
public:
    virtual ~IThreadHandler() = default;
    virtual bool IsRunning() = 0;
    virtual platform::Handle GetStopEvent() = 0;
    virtual int32_t GetArgument() = 0;
    virtual bool SetMain(IThreadMain* main) = 0;
    virtual uint32_t Start() = 0;
    virtual uint32_t Stop() = 0;
    virtual bool GetUserData(void** out) = 0;
};

class ThreadImpl final : public Thread, public IThreadHandler {
public:
    explicit ThreadImpl(int32_t argument = 0);
    ~ThreadImpl() override;

    bool IsRunning() override { return m_running.load() != 0; }
    platform::Handle GetStopEvent() override { return m_stop_event.handle(); }
    int32_t GetArgument() override { return m_argument; }
    bool SetMain(IThreadMain* main) override;
    uint32_t Start() override;
    uint32_t Stop() override;
    bool GetUserData(void** out) override;

protected:
    uint32_t ThreadMethod() override;

private:
    IThreadMain* m_main = nullptr;
    int32_t m_argument;
    std::atomic<uint32_t> m_running{0};
    platform::Event m_stop_event;
    void* m_user_data = nullptr;
};

}  // namespace OrvStack
