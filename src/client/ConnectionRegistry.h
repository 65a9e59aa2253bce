#pragma once
// The process-wide map from handle to connection. It exists from the loading of the
// library to its unloading; unloading clears it, which destroys every connection that no
// call is using. While it holds connections it holds the module too, so the library is
// unloaded only once none is left (an exiting process on Windows leaves them alone: the
// system has ended their threads already). Every call takes its own reference to the connection it found, so a
// connection removed by another thread stays alive until the last call using it returns.
//
// Threads: any; the lock is held only around lookup, insertion and removal.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/CriticalSection.h"
#include "platform/Module.h"

namespace OrvStack {

class OrvClient;

class ConnectionRegistry {
public:
    ConnectionRegistry();
    ~ConnectionRegistry();
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    static ConnectionRegistry& Instance();

    // Null when the handle is not registered (handle 0 never is).
    std::shared_ptr<OrvClient> Find(uint32_t handle);
    // Registers the client under a new handle: the next value of a counter, moved on past 0
    // and past any handle in use. A value comes back only after 2^32 registrations, so a
    // stale handle of a disconnected connection never names a newer one.
    uint32_t Register(std::shared_ptr<OrvClient> client);
    // A missing handle is no error.
    void Remove(uint32_t handle);
    void Clear();
    size_t Count();

private:
    platform::CriticalSection m_lock;
    std::map<uint32_t, std::shared_ptr<OrvClient>> m_clients;
    uint32_t m_next_handle = 1;  // under m_lock
    // Held while any connection is registered, so that a host freeing the library with
    // connections open cannot unload it under their threads.
    platform::ModuleReference m_module;  // under m_lock
};

}  // namespace OrvStack
