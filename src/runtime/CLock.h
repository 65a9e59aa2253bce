#pragma once
// Holders for the stack's (recursive) critical sections. None owns its section.
#include <cstdint>

#include "platform/CriticalSection.h"

// Enters the section for the lifetime of one block.
class CLock {
public:
    explicit CLock(platform::CriticalSection* section) : m_section(section) { m_section->enter(); }
    virtual ~CLock() { m_section->leave(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

protected:
    platform::CriticalSection* m_section;
};

// A CLock that also names the calling function (for reading the code; not stored).
class CLockEx : public CLock {
public:
    explicit CLockEx(platform::CriticalSection* section) : CLock(section) {}
    CLockEx(platform::CriticalSection* section, const wchar_t* /*owner*/) : CLock(section) {}
};

// A holder built unlocked: for a section taken conditionally, later than the holder is
// built, or kept across loop passes. It leaves the section only if it owns it.
class CCritLock {
public:
    explicit CCritLock(platform::CriticalSection* section) : m_section(section) {}
    virtual ~CCritLock() { Release(); }
    CCritLock(const CCritLock&) = delete;
    CCritLock& operator=(const CCritLock&) = delete;

    // Blocking enter. A holder that already owns the section does not enter again.
    void Lock() {
        if (m_locked) return;
        m_section->enter();
        m_locked = 1;
    }
    bool TryLock() {
        if (m_locked) return true;
        if (!m_section->tryEnter()) return false;
        m_locked = 1;
        return true;
    }
    // As TryLock, but waits out a holder on another core for about a microsecond first
    // (for the direct paths, where the holder is usually about to leave).
    bool TryLockBriefly() {
        if (m_locked) return true;
        if (!m_section->tryEnterBriefly()) return false;
        m_locked = 1;
        return true;
    }
    // For an owner that entered the section itself.
    void MarkLocked() { m_locked = 1; }
    void Release() {
        if (m_locked) {
            m_section->leave();
            m_locked = 0;
        }
    }
    bool IsLocked() const { return m_locked != 0; }
    platform::CriticalSection* GetSection() const { return m_section; }

private:
    uint32_t m_locked = 0;
    platform::CriticalSection* m_section;
};
