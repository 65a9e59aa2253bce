#pragma once
// Networked serial port servers on loopback that stop short of what an RFC 2217 client
// waits for: one whose TCP handshake never completes, one that accepts and never answers
// the Telnet negotiation, one that agrees to the COM-PORT option and then acknowledges no
// setting. Each serves every connection made to it until it is destroyed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "support/Eventually.h"

namespace testsupport {

inline std::wstring Rfc2217Path(uint16_t port) {
    return L"rfc2217://127.0.0.1:" + std::to_wstring(port);
}

// A socket listening on 127.0.0.1 at a free port (socket library started: the caller ends it).
inline platform::SocketHandle ListenOnLoopback(int backlog, uint16_t* port) {
    platform::socketStartup();
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001u, 0));
    platform::listenSocket(s, backlog);
    *port = platform::localPort(s);
    return s;
}

// A listening socket that never accepts, its backlog filled by connections of its own: the
// system then drops further connection requests, so a connect to it neither completes nor
// fails. Where the system refuses them instead (Windows itself), Usable() is false.
class UnansweredListener {
public:
    UnansweredListener() {
        using namespace platform;
        m_listen = ListenOnLoopback(0, &m_port);
        const SocketAddress address = SocketAddress::ipv4(0x7F000001u, m_port);
        for (int i = 0; i < 16; ++i) {
            const SocketHandle s = createSocket(AddressFamily::IPv4, SocketType::Stream);
            setNonBlocking(s, true);
            connectSocket(s, address);
            int32_t error = 0;
            const bool completed = waitWritable(s, 300) == 1 && pendingSocketError(s, &error) == 0;
            if (completed && error == 0) {
                m_fillers.push_back(s);
                continue;
            }
            // Neither made nor refused within the time: the backlog is full.
            m_usable = !completed;
            closeSocket(s);
            break;
        }
    }
    ~UnansweredListener() {
        for (platform::SocketHandle s : m_fillers) platform::closeSocket(s);
        platform::closeSocket(m_listen);
        platform::socketCleanup();
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    bool Usable() const { return m_usable; }
    std::wstring Path() const { return Rfc2217Path(m_port); }

private:
    platform::SocketHandle m_listen = platform::kInvalidSocket;
    uint16_t m_port = 0;
    std::vector<platform::SocketHandle> m_fillers;
    bool m_usable = false;
};

// Accepts every connection and reads all it is sent. Silent never says anything;
// ComPortOnly answers the first bytes of a connection with DO COM-PORT and nothing after.
class StallingPortServer {
public:
    enum class Mode { Silent, ComPortOnly };

    explicit StallingPortServer(Mode mode) : m_mode(mode) {
        m_listen = ListenOnLoopback(8, &m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~StallingPortServer() {
        m_stop = true;
        m_thread.join();
        platform::closeSocket(m_listen);
        platform::socketCleanup();
    }
    StallingPortServer(const StallingPortServer&) = delete;
    StallingPortServer& operator=(const StallingPortServer&) = delete;

    std::wstring Path() const { return Rfc2217Path(m_port); }
    // Connections accepted so far.
    int Connections() const { return m_connections.load(); }
    // COM-PORT settings received so far: SET-BAUDRATE to SET-CONTROL, and PURGE-DATA.
    int SettingsAsked() const { return m_settings.load(); }

    // Waits until pred holds (checked every few milliseconds); false after timeoutMs.
    template <class Pred>
    static bool WaitFor(Pred pred, uint32_t timeoutMs) {
        return testsupport::Eventually(timeoutMs, pred);
    }

private:
    struct Client {
        platform::SocketHandle socket;
        bool answered;
        std::string tail;  // the last bytes seen, for a command cut between two reads
    };

    void Run() {
        std::vector<Client> clients;
        while (!m_stop) {
            if (platform::waitReadable(m_listen, 5) == 1) {
                const platform::SocketHandle s = platform::acceptSocket(m_listen, nullptr);
                if (s != platform::kInvalidSocket) {
                    platform::setNonBlocking(s, true);
                    clients.push_back({s, false, {}});
                    ++m_connections;
                }
            }
            for (Client& c : clients) Serve(c);
        }
        for (Client& c : clients) platform::closeSocket(c.socket);
    }

    void Serve(Client& c) {
        char buffer[1024];
        for (;;) {
            const int n = platform::recvSocketNow(c.socket, buffer, sizeof buffer);
            if (n <= 0) return;
            std::string seen = c.tail + std::string(buffer, static_cast<size_t>(n));
            // IAC SB COM-PORT, then the command code of a setting.
            for (size_t at = 0; (at = seen.find("\xff\xfa\x2c", at)) != std::string::npos; at += 3) {
                if (at + 3 >= seen.size() || at + 4 <= c.tail.size()) continue;  // incomplete, or counted before
                const char code = seen[at + 3];
                if ((code >= 1 && code <= 5) || code == 12) ++m_settings;
            }
            c.tail = seen.size() > 4 ? seen.substr(seen.size() - 4) : seen;
            if (m_mode == Mode::ComPortOnly && !c.answered) {
                c.answered = true;
                const char doComPort[3] = {'\xff', '\xfd', '\x2c'};
                platform::sendSocket(c.socket, doComPort, 3);
            }
        }
    }

    const Mode m_mode;
    platform::SocketHandle m_listen = platform::kInvalidSocket;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_settings{0};
    std::thread m_thread;
};

// One server of each kind.
struct StoppingPortServers {
    UnansweredListener unanswered;
    StallingPortServer silent{StallingPortServer::Mode::Silent};
    StallingPortServer comPortOnly{StallingPortServer::Mode::ComPortOnly};
};

}  // namespace testsupport
