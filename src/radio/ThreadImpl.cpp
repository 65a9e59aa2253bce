/*
 * Runs an IThreadMain on a thread that can be stopped and started again. A body that returns by
 * itself leaves m_running set, so Start answers kAlreadyExists until Stop has been called.
 */
#include "radio/ThreadImpl.h"

#include "platform/Threads.h"
#include "platform/Waitable.h"

namespace OrvStack {

ThreadImpl::ThreadImpl(int32_t argument) : m_argument(argument) { m_stop_event = platform::createEvent(true, false); }

ThreadImpl::~ThreadImpl() {
    Stop();
    if (m_stop_event != nullptr) platform::closeHandle(m_stop_event);
    m_stop_event = nullptr;
}

bool ThreadImpl::SetMain(IThreadMain* main) {
    // To replace a main, set null first.
    if (m_main != nullptr && main != nullptr) return false;
    m_main = main;
    return true;
}

uint32_t ThreadImpl::Start() {
    if (m_running.load() != 0) return kAlreadyExists;
    // Stop leaves the event set; a new body would see it and end at once.
    if (m_stop_event != nullptr) platform::resetEvent(m_stop_event);
    m_running.fetch_add(1);
    const uint32_t result = Thread::Start();
    if (result == kOutOfMemory) m_running.store(0);
    return result;
}

uint32_t ThreadImpl::Stop() {
    m_running.exchange(0);
    if (m_stop_event != nullptr) platform::setEvent(m_stop_event);
    if (m_handle == nullptr) return 0;
    // The handle stays open in this case, so a later Stop from another thread still waits for the
    // body and closes it.
    if (platform::currentThreadId() == m_thread_id) return 0;  // the body stops itself: nothing to wait for
    const uint32_t result = platform::waitOne(m_handle, platform::kInfinite);
    platform::closeHandle(m_handle);
    m_handle = nullptr;
    m_thread_id = 0;
    return result;
}

bool ThreadImpl::GetUserData(void** out) {
    if (m_user_data == nullptr || out == nullptr) return false;
    *out = m_user_data;
    return true;
}

uint32_t ThreadImpl::ThreadMethod() { return m_main != nullptr ? m_main->Run(m_argument, this) : 0; }

}  // namespace OrvStack
