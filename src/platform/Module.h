#pragma once
// The module (DLL or shared object) this code is linked into, as the host's loader sees it.
//
// A library thread runs the module's code, so the module must not go while one runs: the
// library holds a ModuleReference while it has connections, and a host that frees the
// library with connections still open (plug-in hosts, ctypes, NativeLibrary.Free) only
// drops its own reference. Their threads go on until the process ends. Released from a
// host call only: the host holds its own reference while it calls us.
namespace platform {

class ModuleReference {
public:
    ModuleReference() = default;
    ~ModuleReference() { Release(); }
    ModuleReference(ModuleReference&& other) noexcept : m_module(other.m_module) { other.m_module = nullptr; }
    ModuleReference& operator=(ModuleReference&& other) noexcept {
        if (this != &other) {
            Release();
            m_module = other.m_module;
            other.m_module = nullptr;
        }
        return *this;
    }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

    // One more reference to this module; an empty one where the loader gives none (a
    // program linked statically: there is nothing to unload).
    static ModuleReference Take();
    bool IsHeld() const { return m_module != nullptr; }
    void Release();
    // Forgets the reference without giving it back: for the module's own teardown, which
    // must not unload the code it runs in.
    void Abandon() { m_module = nullptr; }

private:
    void* m_module = nullptr;
};

// True once the process has begun to end with the module still loaded (on Windows: the
// process detach of an exiting process, whose other threads the system has already
// ended). Teardown that would wait for library threads must then leave everything alone.
bool processIsExiting();

}  // namespace platform
