/*
 * Links each thread's live scopes into a list through the objects themselves, which the queries
 * walk from the innermost outwards, without locks.
 */
#include "client/HostCallbackScope.h"

namespace OrvStack {
namespace {

thread_local const HostCallbackScope* t_innermost = nullptr;

}  // namespace

HostCallbackScope::HostCallbackScope(const void* connection, Kind kind)
    : m_connection(connection), m_kind(kind), m_outer(t_innermost) {
    t_innermost = this;
}

HostCallbackScope::~HostCallbackScope() {
    // Scopes must end in reverse order of creation, on their own thread, or the head could point
    // at a destroyed one.
    t_innermost = m_outer;
}

bool HostCallbackScope::Inside(const void* connection) {
    for (const HostCallbackScope* s = t_innermost; s != nullptr; s = s->m_outer)
        if (s->m_connection == connection) return true;
    return false;
}

bool HostCallbackScope::InsideTrace(const void* connection) {
    // One scope must match both: another connection's Trace inside this one's Delivery gives
    // false.
    for (const HostCallbackScope* s = t_innermost; s != nullptr; s = s->m_outer)
        if (s->m_connection == connection && s->m_kind == Kind::Trace) return true;
    return false;
}

}  // namespace OrvStack
