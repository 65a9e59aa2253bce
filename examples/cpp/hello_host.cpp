// hello_host (C++): the C++ binding, orvclient.hpp. Connects, sends one request, takes the
// D-Events that arrive for a moment, switches the link to UDP when a UDP port is given,
// and disconnects when the connection goes out of scope.
//
//   hello_host_cpp HOST PORT [UDP_PORT]     (e.g. 127.0.0.1 5555 6555 against orv-sim)
//
// Exit code 0 when the request got an Ok response (and, after a switch, the request over
// UDP too). Events are counted, not required: orv-sim sends none unless given
// --event-rate or the "event" command.
#include <orvclient/orvclient.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: hello_host_cpp HOST PORT [UDP_PORT]\n");
        return 2;
    }
    std::atomic<int> events{0};
    orv::Handlers handlers;
    // Both run on the library's delivery thread; the message is a view valid during the call.
    handlers.on_event = [&events](std::uint16_t source, const orv::Message& m) {
        if (events.fetch_add(1) == 0)
            std::printf("first event from %u: interface %u, message %u, %zu payload bytes\n", source,
                        m.header.interface_id, m.header.message_id, m.body.size());
    };
    handlers.on_state = [](std::uint16_t address) {
        std::printf(address != 0 ? "link up, local address %u\n" : "link down\n", address);
    };
    try {
        orv::Connection c = orv::Connection::connect_tcp(argv[1], argv[2], std::move(handlers));
        const orv::ServerInfo info = c.server_info();
        std::printf("connected to \"%s\" (value %u)\n", info.text.c_str(), info.value);

        const orv::Response r = c.request(7, 3, orv::ByteView("hello"), 2);  // interface 7, message 3, 2 s
        std::printf("response: result %u, body \"%.*s\"\n", r.header().result, static_cast<int>(r.body().size()),
                    reinterpret_cast<const char*>(r.body().data()));

        for (int i = 0; i < 10 && events.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("%d events\n", events.load());

        if (argc == 4) {
            const bool changed = c.switch_to_udp(argv[1], argv[3]);
            std::printf("switched to UDP%s\n", changed ? ", another local address" : "");
            const orv::Response u = c.request(7, 3, orv::ByteView("over udp"), 2);
            if (!u.ok()) return 1;
        }
        return r.ok() ? 0 : 1;
    } catch (const orv::Error& e) {
        // code(), code_name(), and for a failed request fi_result().
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
}
