#include "platform/NamedMutex.h"

#include "platform/Console.h"
#include "platform/win32/WinApi.h"

namespace platform {

struct NamedMutex::State {
    HANDLE mutex = nullptr;
};

std::unique_ptr<NamedMutex> NamedMutex::claim(const std::string& name, Claim* outcome) {
    auto report = [outcome](Claim value) {
        if (outcome != nullptr) *outcome = value;
    };
    // An empty name would make an unnamed mutex that every caller "acquires".
    if (name.empty()) {
        report(Claim::Failed);
        return nullptr;
    }
    std::wstring wideName = utf8ToWide(name);
    // Allocated first so that nothing can fail between creating the mutex and keeping it.
    std::unique_ptr<NamedMutex> result(new NamedMutex());
    result->m_state = std::make_unique<State>();
    // The claim is the object's existence, not its ownership: ownership belongs to a thread
    // and would lapse when the claiming thread ends while the claim must last as long as
    // this object (or the process).
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wideName.c_str());
    DWORD error = GetLastError();
    if (mutex == nullptr) {
        // Access denied: the name exists, made by someone whose security we may not open.
        report(error == ERROR_ACCESS_DENIED ? Claim::AlreadyTaken : Claim::Failed);
        return nullptr;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        report(Claim::AlreadyTaken);
        return nullptr;
    }
    result->m_state->mutex = mutex;
    report(Claim::Acquired);
    return result;
}

NamedMutex::~NamedMutex() {
    if (m_state && m_state->mutex != nullptr) CloseHandle(m_state->mutex);
}

}  // namespace platform
