#include "platform/Module.h"

#include <atomic>

#include "platform/win32/WinApi.h"

namespace {

std::atomic<bool> g_process_exiting{false};

}  // namespace

// The C runtime calls this before it runs the module's static destructors, so they can
// learn whether the process is ending (reserved is non-null then) or the host unloads us.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_process_exiting.store(true);
    return TRUE;
}

namespace platform {

ModuleReference ModuleReference::Take() {
    ModuleReference reference;
    HMODULE module = nullptr;
    // Without the UNCHANGED_REFCOUNT flag this counts one more reference, as LoadLibrary would.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&DllMain)), &module) != FALSE)
        reference.m_module = module;
    return reference;
}

void ModuleReference::Release() {
    if (m_module == nullptr) return;
    FreeLibrary(static_cast<HMODULE>(m_module));
    m_module = nullptr;
}

bool processIsExiting() {
    return g_process_exiting.load();
}

}  // namespace platform
