#pragma once
// The TCP link layer: its thread "TcpIpClient" connects to the instrument, builds a
// TcpIpLink on the socket, runs the link's receive loop itself and reconnects. A refused connection is retried
// every second, a handshake that does not finish within 3 s is dropped and retried, a
// link that ends is replaced at once, unless its connection lasted less than 2 s: then a
// pause comes first that doubles from 100 ms to 2 s (a peer that accepts and hangs up
// would otherwise be redialled thousands of times a second); another instrument (name or
// session id) stops the thread and asks the client to rebuild its link layer.
//
// Threads: as IpClientImpl.
#include <cstdint>
#include <memory>
#include <string>

#include "link/IpClientImpl.h"
#include "platform/Socket.h"
#include "runtime/TimerService.h"

namespace OrvStack {

class MonitoredLink;
class TcpIpLink;

class TcpIpClientImpl : public IpClientImpl {
public:
    static constexpr uint32_t kConnectBackoffMs = 1000;
    static constexpr uint32_t kHandshakeLimitMs = 3000;
    static constexpr uint32_t kConnectSliceMs = 50;  // how often a pending connect looks at the stop event
    // A connection that ends sooner than kStableLinkMs after it was made is redialled after
    // a pause that starts at kRedialFirstMs and doubles up to kRedialMaxMs; one that lasted
    // is redialled at once and starts the pause afresh.
    static constexpr uint32_t kStableLinkMs = 2000;
    static constexpr uint32_t kRedialFirstMs = 100;
    static constexpr uint32_t kRedialMaxMs = 2000;

    // The pause before the next dial after a connection that lasted livedMs, given the
    // pause before this one (0 = none).
    static uint32_t NextRedialPause(uint32_t previousMs, uint32_t livedMs);

    // Throws (std::runtime_error) when the socket library cannot start or the address
    // cannot be resolved.
    TcpIpClientImpl(HandleTraceCallback* traceHandler, const std::string& host, const std::string& port,
                    NetworkQueuePtr network, uint32_t linkTimeMs);
    ~TcpIpClientImpl() override;

    // linkTimeMs as (timeout, lost): below 4000 halved, up to 65535 less 2000 and 2000,
    // above that the low and the high 16 bits.
    static void SplitLinkTime(uint32_t linkTimeMs, uint32_t& timeout, uint32_t& lost);
    uint32_t GetTimeout() const { return m_timeout; }
    uint32_t GetLost() const { return m_lost; }

protected:
    uint32_t ThreadMethod() override;
    platform::AddressFamily SocketFamily() const override { return m_address.family(); }
    platform::SocketType SocketKind() const override { return platform::SocketType::Stream; }
    void TakeServerInfo() override;

private:
    // One pass: dial and run a link until it ends, or go on with the link that parked;
    // true when the link parked (again).
    bool RunPass();
    // A connected socket and a link on it; false when none could be had (the pause waited).
    bool Dial();
    // What follows a link's end: the identity kept or the give-up, the redial pause.
    void EndPass() override;
    void DropLink() override;
    // Connects; false when refused, failed or stopped meanwhile.
    bool Connect(platform::SocketHandle s);
    // Another instrument answered: stop, and have the client rebuild its link layer.
    void GiveUp(const char* message);

    uint32_t m_redial_pause = 0;  // client thread only
    uint32_t m_timeout = 0;
    uint32_t m_lost = 0;
    platform::SocketAddress m_address;
    MonitoredLink* m_current_link = nullptr;  // under m_lock; the link being watched
    // The client thread's, kept across the threads of a parked link: the link, its
    // handshake limit, when it connected, and the identity the next one must show (empty
    // at first: nothing is checked on the first connection).
    std::unique_ptr<TcpIpLink> m_link;
    std::unique_ptr<runtime::TimerEntry> m_handshake_limit;
    uint32_t m_connected_at = 0;
    std::string m_expected_name;
    uint32_t m_expected_session = 0;
};

}  // namespace OrvStack
