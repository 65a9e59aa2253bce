#include "platform/CriticalSection.h"

#include <new>

#include "platform/win32/WinApi.h"
#include "platform/common/CpuRelax.h"

namespace platform {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "CRITICAL_SECTION does not fit the opaque storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "CRITICAL_SECTION needs more alignment than the storage");

CRITICAL_SECTION* section(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
    InitializeCriticalSection(new (m_storage) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(section(m_storage));
}

void CriticalSection::enter() {
    EnterCriticalSection(section(m_storage));
}

bool CriticalSection::tryEnter() {
    return TryEnterCriticalSection(section(m_storage)) != FALSE;
}

void CriticalSection::leave() {
    LeaveCriticalSection(section(m_storage));
}

bool CriticalSection::tryEnterBriefly() {
    for (int i = 0, tries = common::briefTries(); i < tries; ++i) {
        if (tryEnter()) return true;
        common::relaxCpu();
    }
    return tryEnter();
}

}  // namespace platform
