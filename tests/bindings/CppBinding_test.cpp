// The C++ binding (orvclient.hpp) against orv-sim: requests and their errors, events told
// apart per connection and per device, a transport switch, link loss, and the callback
// slots that stand in for the C callbacks' missing context pointer. Built with eight slots
// (ORVCLIENT_HPP_SLOTS) so that running out of them is cheap to reach.
#include <orvclient/orvclient.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "support/SimProcess.h"

namespace {

using namespace std::chrono_literals;

// A condition a handler makes true on a library thread and the test waits for.
class Signal {
public:
    void add(std::string what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(std::move(what));
        m_changed.notify_all();
    }
    // The count is a total since the Signal was made, because entries are never removed: after two
    // events have been awaited, the next wait asks for three. The predicate also covers entries
    // added before the wait began. False means the limit passed first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_seen.size() >= count; });
    }
    // Returns a copy made under the lock, so the test can sort or index it while library threads
    // go on adding.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
};

TEST(CppBinding, RequestsServerInfoAndErrors) {
    testsupport::SimProcess sim({"--info-text", "cpp instrument", "--info-value", "9"});
    REQUIRE_SIM(sim);
    orv::Connection c = orv::Connection::tcp(sim.Host(), sim.Port());
    Signal traces;
    std::atomic<int> asked{0};
    // Set before activate() so that the records of the activation itself are caught. The first
    // handler chooses by code and the second receives the record; asked counts the choices apart
    // from the records that come through.
    c.set_trace_handlers(
        [&asked](std::uint32_t, std::uint16_t code) {
            ++asked;
            return code == 1003;
        },
                         [&traces](std::uint32_t, std::uint16_t, orv::ByteView record) {
                             traces.add(orv::trace_text(record));
                         });
    EXPECT_NE(c.activate(), 0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(traces.wait_for(1));
    EXPECT_GT(asked.load(), 0);
    EXPECT_FALSE(traces.seen().front().empty());
    // The handlers hold references to traces and asked, which are declared after c and so would be
    // destroyed before it.
    c.set_trace_handlers({}, {});

    const orv::Response r = c.request(7, 3, orv::ByteView("hello"), 2);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.header().message_type, orv::MessageType::Response);
    EXPECT_EQ(r.header().message_id, 3);
    EXPECT_EQ(r.body().as_text(), "hello");
    const std::span<const std::uint8_t> body = r.body();  // C++20 hosts get a span
    EXPECT_EQ(body.size(), 5u);

    const orv::ServerInfo info = c.server_info();
    EXPECT_EQ(info.text, "cpp instrument");
    EXPECT_EQ(info.value, 9);

    // ADD_FAILURE does not throw, so it runs only if the request returns normally.
    try {
        c.request(0, 1);
        ADD_FAILURE() << "interface 0 was sent";
    } catch (const orv::Error& e) {
        EXPECT_EQ(e.code(), ORV_RESULT_LOCAL_ERROR_RESPONSE);
        ASSERT_TRUE(e.fi_result().has_value());
        EXPECT_EQ(*e.fi_result(), 5u);
    }
    // rfind with position 0 is a prefix test: the simulator's reply must start with "ok", whatever
    // follows it.
    ASSERT_EQ(sim.Command("answer off").rfind("ok", 0), 0u);
    try {
        c.request(7, 4, {}, 1);
        ADD_FAILURE() << "a request nobody answers succeeded";
    } catch (const orv::Error& e) {
        EXPECT_EQ(e.code(), ORV_RESULT_NO_RESPONSE);
        // This 4 is the FI result named TimeOut; that the request's message id is also 4 is a
        // coincidence.
        EXPECT_EQ(e.fi_result(), std::optional<std::uint32_t>(4));
        EXPECT_STREQ(OrvFiResultName(*e.fi_result()), "TimeOut");
        EXPECT_TRUE(e.response()->error().has_value());
        EXPECT_NE(std::string(e.what()).find("TimeOut"), std::string::npos) << e.what();
    }

    // Kept as a plain number so that the C API can be asked about the link after the owning object
    // has closed it.
    const std::uint32_t handle = c.handle();
    orv::Connection moved = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(moved.handle(), handle);
    moved.close();
    EXPECT_FALSE(moved);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_UNKNOWN_HANDLE);  // close() really disconnected

    ASSERT_EQ(sim.Command("refuse 5000").rfind("ok", 0), 0u);
    try {
        // connect_tcp creates and activates in one call, so a failed activation arrives as an
        // exception. Unlike the two errors above, this one has no FI result.
        orv::Connection::connect_tcp(sim.Host(), sim.Port(), {}, 300);
        ADD_FAILURE() << "activated against a refusing instrument";
    } catch (const orv::Error& e) {
        EXPECT_EQ(e.code(), ORV_RESULT_LINK_DOWN);
        EXPECT_FALSE(e.fi_result().has_value());
    }
}

TEST(CppBinding, EachConnectionAndDeviceGetsItsOwnEvents) {
    testsupport::SimProcess sim;
    REQUIRE_SIM(sim);
    Signal seen;
    // The handler outlives this call, so it copies name. It refers to seen, which is declared
    // before the connections and therefore destroyed after them.
    auto named = [&seen](std::string name) {
        orv::Handlers h;
        h.on_event = [&seen, name](std::uint16_t source, const orv::Message& m) {
            seen.add(name + " " + std::to_string(source) + " " + std::to_string(m.header.message_id) + " " +
                     std::string(m.body.as_text()));
        };
        return h;
    };
    orv::Connection a = orv::Connection::connect_tcp(sim.Host(), sim.Port(), named("a"));
    orv::Connection b = orv::Connection::connect_tcp(sim.Host(), sim.Port(), named("b"));
    orv::Handlers throwing;
    throwing.on_event = [](std::uint16_t, const orv::Message&) { throw std::runtime_error("host bug"); };
    orv::Connection c = orv::Connection::connect_tcp(sim.Host(), sim.Port(), std::move(throwing));
    // Events from device 1 of connection b go to its device handler instead.
    b.setup_connection(1, [&seen](std::uint16_t source, const orv::Message& m) {
        seen.add("b-device " + std::to_string(source) + " " + std::to_string(m.header.message_id) + " " +
                 std::string(m.body.as_text()));
    });

    // The simulator takes the message id and then the body in hex: 11 and 414243 arrive as "a 1 11
    // ABC". Connections a and b each add one entry and c adds none, so the wait is for two.
    ASSERT_EQ(sim.Command("event 2 11 414243").rfind("ok", 0), 0u);
    ASSERT_TRUE(seen.wait_for(2));
    ASSERT_EQ(sim.Command("event 2 12 44").rfind("ok", 0), 0u);  // c's throwing handler did no harm
    ASSERT_TRUE(seen.wait_for(4));
    std::vector<std::string> got = seen.seen();
    // Nothing fixes the order in which a and b are served, so the entries are sorted before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a 1 11 ABC", "a 1 12 D", "b-device 1 11 ABC", "b-device 1 12 D"}));

    // With the device handler gone, device 1's events fall back to b's on_event. As a is closed
    // too, the next event adds exactly one entry, the fifth, which makes back() the right one to
    // check.
    b.delete_connection(1);
    a.close();
    ASSERT_EQ(sim.Command("event 2 13 45").rfind("ok", 0), 0u);
    ASSERT_TRUE(seen.wait_for(5));
    EXPECT_EQ(seen.seen().back(), "b 1 13 E");
    b.send_event(2, 1, orv::ByteView("x"));
}

TEST(CppBinding, SwitchAndLinkLoss) {
    testsupport::SimProcess sim;
    REQUIRE_SIM(sim);
    Signal states;
    orv::Handlers h;
    // Address 0 reports a lost link; any other value means it is up.
    h.on_state = [&states](std::uint16_t address) { states.add(address != 0 ? "up" : "down"); };
    orv::Connection c = orv::Connection::connect_tcp(sim.Host(), sim.Port(), std::move(h));
    ASSERT_TRUE(states.wait_for(1));

    c.switch_to_udp(sim.Host(), sim.UdpPort());
    EXPECT_EQ(c.request(7, 3, orv::ByteView("u"), 2).body().as_text(), "u");
    EXPECT_EQ(c.server_info().text, "");
    c.switch_to_tcp(sim.Host(), sim.Port());
    EXPECT_EQ(c.server_info().text, "orv-sim");

    // A request waiting when the link is cut ends with the FI result ConnectionLost.
    std::promise<void> sent;
    // A promise can be set only once and a second set_value throws, so a repeated or later request
    // packet must not reach it.
    std::once_flag once;
    c.set_raw_handlers({}, [&](orv::ByteView packet, std::vector<std::uint8_t>&) {
        // The FI header starts at byte 14 of the packet and holds the message type in its second
        // byte, hence 15. The size check keeps shorter packets from being read past their end.
        if (packet.size() > 15 && packet[15] == static_cast<std::uint8_t>(orv::MessageType::Request))
            std::call_once(once, [&] { sent.set_value(); });
    });
    ASSERT_EQ(sim.Command("answer off").rfind("ok", 0), 0u);
    // The request blocks, so it runs on its own thread while this one cuts the link. It yields 0
    // if the request succeeds or its error has no FI result.
    auto waiting = std::async(std::launch::async, [&c] {
        try {
            c.request(7, 5, {}, 20);
        } catch (const orv::Error& e) {
            return e.fi_result().value_or(0);
        }
        return 0u;
    });
    // Cutting the link before the request has gone out would test a request made without a link,
    // not one that is waiting.
    ASSERT_EQ(sent.get_future().wait_for(5s), std::future_status::ready);
    // Taken before the drop, since the switches above may have added states of their own;
    // seen[before] is then the first state after the cut.
    const std::size_t before = states.seen().size();
    ASSERT_EQ(sim.Command("drop all").rfind("ok", 0), 0u);
    EXPECT_EQ(waiting.get(), 13u);
    EXPECT_STREQ(OrvFiResultName(13), "ConnectionLost");

    // Down, then up again by itself.
    ASSERT_TRUE(states.wait_for(before + 2, 15000ms));
    const auto seen = states.seen();
    EXPECT_EQ(seen[before], "down");
    EXPECT_EQ(seen[before + 1], "up");
    // The raw handler refers to sent and once, which are destroyed before c, so it must be removed
    // before the test ends.
    c.set_raw_handlers({}, {});
    ASSERT_EQ(sim.Command("answer on").rfind("ok", 0), 0u);
    EXPECT_TRUE(c.request(7, 3, orv::ByteView("again"), 2).ok());
}

TEST(CppBinding, CallbackSlotsAreGivenBackAndRunOut) {
    // Twice as many connections as slots, one after another: each gives its slot back.
    for (int i = 0; i < 2 * ORVCLIENT_HPP_SLOTS; ++i) {
        // tcp() only creates the link and nothing activates it, so no listener is needed on the
        // port. The slot is given back when c is destroyed at the end of each round: 16 rounds
        // pass with 8 slots.
        orv::Connection c = orv::Connection::tcp("127.0.0.1", "1");
        EXPECT_TRUE(c);
    }
    std::vector<orv::Connection> live;
    // Each temporary is moved into the vector, so the slot has to move with it; otherwise
    // destroying the temporary would free a slot still in use.
    for (int i = 0; i < ORVCLIENT_HPP_SLOTS; ++i) live.push_back(orv::Connection::tcp("127.0.0.1", "1"));
    try {
        orv::Connection::tcp("127.0.0.1", "1");
        ADD_FAILURE() << "more connections than slots";
    } catch (const orv::Error& e) {
        EXPECT_EQ(e.code(), ORV_RESULT_CREATE_FAILED);
    }
    // Destroying one connection leaves 7 of the 8 slots taken, just enough room for the temporary
    // below.
    live.pop_back();
    EXPECT_TRUE(orv::Connection::tcp("127.0.0.1", "1"));
}

TEST(CppBinding, FiHeaderAndTraceText) {
    orv::FiHeader h;
    h.interface_id = 7;
    h.message_type = orv::MessageType::Request;
    h.message_id = 3;
    // Two different bytes make the order visible: 0x0102 is written low byte first, as 2, 1.
    h.timeout_s = 0x0102;
    h.handler = 9;
    const auto bytes = orv::message(h, orv::ByteView("ab"));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{7, 1, 3, 2, 1, 9, 0, 0, 'a', 'b'}));
    const orv::FiHeader back = orv::FiHeader::parse(bytes);
    EXPECT_EQ(back.timeout_s, 0x0102);
    EXPECT_EQ(back.handler, 9);
    // The text follows 28 bytes and two four-byte fields. The second field, 4, covers 'h', 'i', CR
    // and LF; the line end is stripped and the '!' beyond the length is left out, giving "hi".
    std::vector<std::uint8_t> record(28, 0);
    record.insert(record.end(), {9, 0, 0, 0, 4, 0, 0, 0, 'h', 'i', '\r', '\n', '!'});
    EXPECT_EQ(orv::trace_text(record), "hi");
}

}  // namespace
