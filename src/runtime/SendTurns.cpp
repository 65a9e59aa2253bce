#include "runtime/SendTurns.h"

#include <chrono>

namespace runtime {

SendTurns::Turn::Turn(SendTurns& turns) : m_turns(turns) {
    if (t_turn_holder == &turns) {
        // A send from inside this thread's own turn (a raw send callback): it goes now.
        m_nested = true;
        return;
    }
    std::lock_guard<std::mutex> lock(turns.m_mutex);
    m_ticket = turns.m_next++;
}

bool SendTurns::Turn::Wait(uint32_t waitMs) {
    if (m_nested) return true;
    std::unique_lock<std::mutex> lock(m_turns.m_mutex);
    const auto mine = [this] { return m_turns.m_serving == m_ticket; };
    if (!mine()) {
        // Woken alone when the turn before ends, not with every other waiter.
        std::condition_variable mineNow;
        m_turns.m_waiting.emplace(m_ticket, &mineNow);
        bool reached = true;
        if (waitMs == 0xFFFFFFFFu)
            mineNow.wait(lock, mine);
        else
            reached = mineNow.wait_for(lock, std::chrono::milliseconds(waitMs), mine);
        m_turns.m_waiting.erase(m_ticket);
        if (!reached) {
            m_turns.m_given_up.insert(m_ticket);
            m_done = true;
            return false;
        }
    }
    m_holding = true;
    m_outer = t_turn_holder;
    t_turn_holder = &m_turns;
    return true;
}

SendTurns::Turn::~Turn() {
    if (m_nested || m_done) return;
    if (!m_holding) {
        // Never waited (the send ended before): give the turn up like a time-out.
        std::lock_guard<std::mutex> lock(m_turns.m_mutex);
        if (m_turns.m_serving != m_ticket) {
            m_turns.m_given_up.insert(m_ticket);
            return;
        }
    }
    if (m_holding) t_turn_holder = m_outer;
    std::lock_guard<std::mutex> lock(m_turns.m_mutex);
    ++m_turns.m_serving;
    while (m_turns.m_given_up.erase(m_turns.m_serving) != 0) ++m_turns.m_serving;
    // Under the lock: the waiter's condition variable lives while it is listed.
    const auto next = m_turns.m_waiting.find(m_turns.m_serving);
    if (next != m_turns.m_waiting.end()) next->second->notify_one();
}

thread_local const SendTurns* SendTurns::t_turn_holder = nullptr;

}  // namespace runtime
