#pragma once
// A loopback relay between the radio's RFC 2217 client and a port server that can stop
// reading from the client on request, as a port server or module that stops taking bytes
// would; what the server sends still reaches the client.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Socket.h"

namespace radiotest {

class StallingRelay {
public:
    explicit StallingRelay(uint16_t serverPort) : m_server_port(serverPort) {
        platform::socketStartup();
        m_listen = platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        // Small buffers, so that a stall is reached after little data.
        platform::setReceiveBufferSize(m_listen, 8192);
        platform::bindSocket(m_listen, platform::SocketAddress::ipv4(0x7F000001u, 0));
        platform::listenSocket(m_listen, 1);
        m_port = platform::localPort(m_listen);
        m_accept = std::thread([this] { Run(); });
    }
    ~StallingRelay() {
        m_stop = true;
        platform::shutdownSocket(m_listen, platform::ShutdownHow::Both);
        m_accept.join();
        platform::closeSocket(m_listen);
        platform::socketCleanup();
    }
    std::wstring Path() const { return L"rfc2217://127.0.0.1:" + std::to_wstring(m_port); }
    void Stall(bool on) { m_stalled = on; }

private:
    void Run() {
        const platform::SocketHandle client = platform::acceptSocket(m_listen, nullptr);
        if (client == platform::kInvalidSocket) return;
        const platform::SocketHandle server =
            platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
        if (platform::connectSocket(server, platform::SocketAddress::ipv4(0x7F000001u, m_server_port)) == 0) {
            std::thread back([&] { Pump(server, client, false); });
            Pump(client, server, true);
            platform::shutdownSocket(server, platform::ShutdownHow::Both);
            platform::shutdownSocket(client, platform::ShutdownHow::Both);
            back.join();
        }
        platform::closeSocket(server);
        platform::closeSocket(client);
    }

    // Ends when either side closes or the relay is destroyed.
    void Pump(platform::SocketHandle from, platform::SocketHandle to, bool stallable) {
        char buffer[4096];
        while (!m_stop) {
            if (stallable && m_stalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (platform::waitReadable(from, 20) != 1) continue;
            const int n = platform::recvSocket(from, buffer, sizeof buffer);
            if (n <= 0) return;
            for (int done = 0; done < n;) {
                const int m = platform::sendSocket(to, buffer + done, n - done);
                if (m <= 0) return;
                done += m;
            }
        }
    }

    const uint16_t m_server_port;
    platform::SocketHandle m_listen;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stalled{false};
    std::thread m_accept;
};

}  // namespace radiotest
