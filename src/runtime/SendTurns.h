#pragma once
// Turns of the senders of one layer, in the order they took their counters: a ticket taken
// under the caller's own lock, then a wait for the turn without it. A turn given up (its
// wait timed out) is skipped, so the senders after it go on. A send made from inside a
// turn this thread holds (a callback of the sender) goes at once.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace runtime {

class SendTurns {
public:
    class Turn {
    public:
        explicit Turn(SendTurns& turns);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // False when the turn did not come within waitMs (0xFFFFFFFF: as long as it takes).
        bool Wait(uint32_t waitMs);

    private:
        SendTurns& m_turns;
        uint64_t m_ticket = 0;
        bool m_nested = false;
        bool m_holding = false;
        bool m_done = false;
        const SendTurns* m_outer = nullptr;  // a turn of another layer this thread holds
    };

private:
    std::mutex m_mutex;
    std::map<uint64_t, std::condition_variable*> m_waiting;  // under m_mutex: tickets waiting
    uint64_t m_next = 0;                                     // under m_mutex
    uint64_t m_serving = 0;                                  // under m_mutex
    std::set<uint64_t> m_given_up;                           // under m_mutex
    // The turns this thread holds; a send made inside one goes at once.
    static thread_local const SendTurns* t_turn_holder;
};

}  // namespace runtime
