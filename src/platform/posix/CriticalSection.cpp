// Recursive critical section on a recursive pthread mutex kept in the opaque storage.
#include <pthread.h>

#include <new>

#include "platform/CriticalSection.h"
#include "platform/common/CpuRelax.h"

namespace platform {
namespace {

pthread_mutex_t* mutexIn(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(m_storage), "critical section storage too small");
    static_assert(alignof(pthread_mutex_t) <= 16, "critical section storage misaligned");
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    auto* mutex = new (m_storage) pthread_mutex_t;
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(mutexIn(m_storage));
}

void CriticalSection::enter() {
    // Most sections are held for a few hundred nanoseconds: waiting one out on another core
    // is far cheaper than sleeping in the kernel and being woken.
    if (tryEnterBriefly()) return;
    pthread_mutex_lock(mutexIn(m_storage));
}

bool CriticalSection::tryEnter() {
    return pthread_mutex_trylock(mutexIn(m_storage)) == 0;
}

void CriticalSection::leave() {
    pthread_mutex_unlock(mutexIn(m_storage));
}

bool CriticalSection::tryEnterBriefly() {
    for (int i = 0, tries = common::briefTries(); i < tries; ++i) {
        if (tryEnter()) return true;
        common::relaxCpu();
    }
    return tryEnter();
}

}  // namespace platform
