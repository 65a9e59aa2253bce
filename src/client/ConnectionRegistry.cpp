#include "client/ConnectionRegistry.h"

#include "client/OrvClient.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

// Made when the library is loaded, before any call; cleared when it is unloaded.
ConnectionRegistry g_registry;

}  // namespace

ConnectionRegistry& ConnectionRegistry::Instance() {
    return g_registry;
}

ConnectionRegistry::~ConnectionRegistry() {
    // Stopping a connection joins its threads; those of an exiting Windows process are
    // gone already, possibly holding locks that the joins would wait for.
    if (platform::processIsExiting()) {
        for (auto& entry : m_clients) new std::shared_ptr<OrvClient>(std::move(entry.second));  // left to the system
        m_clients.clear();
        m_module.Abandon();
        return;
    }
    Clear();
}

std::shared_ptr<OrvClient> ConnectionRegistry::Find(uint32_t handle) {
    if (handle == 0) return nullptr;
    CLock lock(&m_lock);
    const auto it = m_clients.find(handle);
    return it != m_clients.end() ? it->second : nullptr;
}

uint32_t ConnectionRegistry::Register(std::shared_ptr<OrvClient> client) {
    CLock lock(&m_lock);
    uint32_t handle = m_next_handle;
    while (handle == 0 || m_clients.count(handle) != 0) ++handle;
    m_next_handle = handle + 1;
    if (m_clients.empty()) m_module = platform::ModuleReference::Take();
    m_clients.emplace(handle, std::move(client));
    return handle;
}

void ConnectionRegistry::Remove(uint32_t handle) {
    std::shared_ptr<OrvClient> removed;
    platform::ModuleReference module;
    {
        CLock lock(&m_lock);
        const auto it = m_clients.find(handle);
        if (it == m_clients.end()) return;
        removed = std::move(it->second);
        m_clients.erase(it);
        if (m_clients.empty()) module = std::move(m_module);
    }
    // The connection may end here; never under the lock. The module reference goes after it.
    removed.reset();
}

void ConnectionRegistry::Clear() {
    std::map<uint32_t, std::shared_ptr<OrvClient>> clients;
    {
        CLock lock(&m_lock);
        clients.swap(m_clients);
        // Clearing is the module's own teardown (or a test's): giving the reference back
        // here could unload the code this runs in.
        m_module.Abandon();
    }
    clients.clear();
}

size_t ConnectionRegistry::Count() {
    CLock lock(&m_lock);
    return m_clients.size();
}

}  // namespace OrvStack
