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
    // tryEnter a few times over a microsecond or so, for callers that must never wait on
    // the holder but may give it the moment a short critical section takes.
    bool tryEnterBriefly();
    void leave();

private:
    alignas(16) unsigned char m_storage[64];
};

}  // namespace platform
