#include "client/ConnectionRegistry.h"

#include "client/OrvClient.h"
#include "radio/SharedLinkRegistry.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

// Made when the library is loaded, before any call; cleared when it is unloaded.
ConnectionRegistry g_registry;

}  // namespace

ConnectionRegistry& ConnectionRegistry::Instance() {
    return g_registry;
}

ConnectionRegistry::ConnectionRegistry() {
    // Radio connections leave the shared radio links when they are destroyed, which the
    // unload's clearing below does: that registry must outlive this one.
    SharedLinkRegistry::Instance();
}

ConnectionRegistry::~ConnectionRegistry() {
    Clear();
}

std::shared_ptr<OrvClient> ConnectionRegistry::Find(uint32_t handle) {
    if (handle == 0) return nullptr;
    CLock lock(&m_lock);
    const auto it = m_clients.find(handle);
    return it != m_clients.end() ? it->second : nullptr;
}

uint32_t ConnectionRegistry::Register(std::shared_ptr<OrvClient> client) {
    uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client.get()));
    CLock lock(&m_lock);
    while (handle == 0 || m_clients.count(handle) != 0) ++handle;
    m_clients.emplace(handle, std::move(client));
    return handle;
}

void ConnectionRegistry::Remove(uint32_t handle) {
    std::shared_ptr<OrvClient> removed;
    {
        CLock lock(&m_lock);
        const auto it = m_clients.find(handle);
        if (it == m_clients.end()) return;
        removed = std::move(it->second);
        m_clients.erase(it);
    }
    // The connection may end here; never under the lock.
}

void ConnectionRegistry::Clear() {
    std::map<uint32_t, std::shared_ptr<OrvClient>> clients;
    {
        CLock lock(&m_lock);
        clients.swap(m_clients);
    }
    clients.clear();
}

size_t ConnectionRegistry::Count() {
    CLock lock(&m_lock);
    return m_clients.size();
}

}  // namespace OrvStack
