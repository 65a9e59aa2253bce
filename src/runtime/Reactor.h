#pragma once
// The process's one reactor thread: it waits for input on the sockets of idle connections
// so that an idle connection needs no thread of its own. A connection's reading thread,
// finding nothing to read for a while, arms its watch on its socket and ends; when input
// comes (bytes, a datagram, the end of the stream, an error, our own shutdown), the
// reactor thread calls the watch's ready function once, which starts a thread to read it.
//
// What ready may do: it runs on the reactor thread, and while it runs no other watch of
// the process fires. So it is short and never blocks for long (starting a thread is fine,
// waiting for the wire is not), and it never disarms or destroys its own watch.
//
// Threads: Arm and Disarm from any thread but the reactor's. Disarm returns only when
// ready is not running and will not run for that arming, so the owner may then destroy
// what ready uses. A watch is disarmed (or has fired) before its socket is closed.
//
// Lifetime: the first watch armed starts the thread; the destruction of the last watch
// ends it, as with the timer thread (runtime/TimerService.h).
#include <cstdint>
#include <memory>

#include "platform/OwnedHandle.h"
#include "platform/Socket.h"

namespace runtime {

class Reactor;

class ReadyWatch {
public:
    using Ready = void (*)(void* context);

    ReadyWatch(Ready ready, void* context);
    ~ReadyWatch();  // disarms
    ReadyWatch(const ReadyWatch&) = delete;
    ReadyWatch& operator=(const ReadyWatch&) = delete;

    // Whether this process can watch sockets at all (else every connection keeps reading
    // on a thread of its own).
    static bool Available();

    // Watches socket until it has input, then calls ready once. False when it cannot be
    // watched now (no reactor thread, no memory, the system refused): the caller keeps
    // reading with its own thread.
    bool Arm(platform::SocketHandle socket);
    // True when it was armed and now never fires; false when it was not armed, or has
    // fired (its ready has returned by now).
    bool Disarm();
    // Waits for the end of a thread on its way out (one that armed its watch and ends) on
    // the reactor thread, and closes it: so nobody has to wait for it, and its stack goes
    // back as soon as it has ended. The last watch's end waits for every such thread.
    void ReapWhenEnded(platform::OwnedHandle thread);

private:
    friend class Reactor;
    enum class State : uint8_t { Idle, Armed, Firing };

    const Ready m_ready;
    void* const m_context;
    std::shared_ptr<Reactor> m_reactor;
    // Under the reactor's lock.
    State m_state = State::Idle;
    uint32_t m_slot = 0;
    platform::SocketHandle m_socket = platform::kInvalidSocket;
};

}  // namespace runtime
