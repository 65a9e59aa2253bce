#include "radiodevice/ThreadImpl.h"

#include "platform/Threads.h"
#include "platform/Waitable.h"

namespace OrvStack {

ThreadImpl::ThreadImpl(int32_t argument)
    : m_argument(argument), m_stop_event(platform::EventReset::Manual, false, "ThreadImpl CreateEvent() failed.") {}

ThreadImpl::~ThreadImpl() {
    Stop();
}

bool ThreadImpl::SetMain(IThreadMain* main) {
    if (m_main != nullptr && main != nullptr) return false;
    m_main = main;
    return true;
}

uint32_t ThreadImpl::Start() {
    if (m_running.load() != 0) return kAlreadyExists;
    m_stop_event.Reset();
    m_running.fetch_add(1);
    const uint32_t result = Thread::Start();
    if (result == kOutOfMemory) m_running.store(0);
    return result;
}

uint32_t ThreadImpl::Stop() {
    m_running.exchange(0);
    m_stop_event.Set();
    if (!HasThread()) return 0;
    if (platform::currentThreadId() == m_thread_id) return 0;  // the body stops itself: nothing to wait for
    const uint32_t result = platform::waitOne(m_handle.get(), platform::kInfinite);
    Forget();
    return result;
}

bool ThreadImpl::GetUserData(void** out) {
    if (m_user_data == nullptr || out == nullptr) return false;
    *out = m_user_data;
    return true;
}

uint32_t ThreadImpl::ThreadMethod() {
    return m_main != nullptr ? m_main->Run(m_argument, this) : 0;
}

}  // namespace OrvStack
