#pragma once
// Marks the calling thread as running one of a connection's host callbacks for as long as
// the scope lives. A call that would end that connection (and so join or destroy the
// threads and objects under the callback) asks first and refuses.
//
// Threads: each thread has its own chain of scopes; nested callbacks (a callback calling
// into another connection whose callback runs on the same thread) stack up.

namespace OrvStack {

class HostCallbackScope {
public:
    enum class Kind { Delivery, Trace };

    HostCallbackScope(const void* connection, Kind kind);
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    // Whether this thread is inside a callback of connection, at any depth.
    static bool Inside(const void* connection);
    // Whether one of them is a trace callback (a report traced from here would reach it again).
    static bool InsideTrace(const void* connection);

private:
    const void* const m_connection;
    const Kind m_kind;
    const HostCallbackScope* const m_outer;
};

}  // namespace OrvStack
