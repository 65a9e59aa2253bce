#pragma once
// Recursive critical section: the owning thread may enter again, and must leave as many
// times as it entered. The storage is opaque so that no operating-system header leaks.
#include <cstddef>

namespace platform {

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    bool tryEnter();
    void leave();

private:
    alignas(16) unsigned char m_storage[64];
};

}  // namespace platform
