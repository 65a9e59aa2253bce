#include "platform/Module.h"

#include <dlfcn.h>

namespace platform {
namespace {

// An address inside this module, for the loader to find it by.
void anchor() {}

}  // namespace

ModuleReference ModuleReference::Take() {
    ModuleReference reference;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) return reference;
    // RTLD_NOLOAD: only counts one more reference to the module that is already there.
    reference.m_module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return reference;
}

void ModuleReference::Release() {
    if (m_module == nullptr) return;
    dlclose(m_module);
    m_module = nullptr;
}

// exit() runs our destructors while the library's threads still run, so they can be
// stopped and joined as on any other teardown.
bool processIsExiting() {
    return false;
}

}  // namespace platform
