// The RFC 2217 serial client against scripted port servers on loopback, and its Telnet
// parser on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/Serial.h"
#include "platform/Socket.h"
#include "platform/common/Rfc2217Telnet.h"
#include "support/OutputCapture.h"
#include "support/ScriptedPortServers.h"
#include "support/Eventually.h"

using namespace platform;
namespace t = platform::rfc2217;

namespace {

// Plays the port server for the RFC 2217 client. A ScriptedServer listens on a free loopback port
// and runs a script for one connection on its own thread, while the test opens the device by the
// server's path and drives it. The two sides coordinate through atomic flags, declared before the
// server so that they outlive its thread. The server's destructor joins that thread, so a test has
// to let its script end first. The Telnet parser and encoders are also tested without a
// connection, with the parser's events recorded as text.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A stream send may take just part of the data, so this loops until the rest has gone. On an error
// it returns silently, and the test notices by what the client does or does not receive.
void sendAll(SocketHandle s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const int n = sendSocket(s, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Accepts one connection on 127.0.0.1 and runs a script on it.
class ScriptedServer {
public:
    using Script = std::function<void(SocketHandle)>;

    explicit ScriptedServer(Script script) {
        socketStartup();
        m_listen = createSocket(AddressFamily::IPv4, SocketType::Stream);
        // Port 0 lets the system choose a free port, which localPort can report only after the
        // bind.
        bindSocket(m_listen, SocketAddress::ipv4(0x7F000001u, 0));
        listenSocket(m_listen, 2);
        m_port = localPort(m_listen);
        // Started last, when the socket is already listening. A client can therefore connect as
        // soon as the constructor returns, even if the thread has not reached acceptSocket yet.
        m_thread = std::thread([this, script] {
            SocketHandle client = acceptSocket(m_listen, nullptr);
            if (client == kInvalidSocket) return;
            script(client);
            closeSocket(client);
        });
    }
    ~ScriptedServer() {
        // Wakes an acceptSocket that never got a client, as otherwise the join would wait forever.
        // The listener is closed after the join, so the thread never uses a closed handle.
        shutdownSocket(m_listen, ShutdownHow::Both);
        m_thread.join();
        closeSocket(m_listen);
        socketCleanup();
    }
    std::wstring Path() const { return L"rfc2217://127.0.0.1:" + std::to_wstring(m_port); }

private:
    SocketHandle m_listen;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Reads what the client sends until it goes quiet for quietMs.
std::string drain(SocketHandle s, uint32_t quietMs = 100) {
    std::string got;
    char buffer[512];
    // A silent client still costs one full quietMs, so this also serves as a pause. A close or an
    // error makes the wait report readable and recvSocket return 0 or less, which ends the loop.
    while (waitReadable(s, quietMs) == 1) {
        const int n = recvSocket(s, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Waits until the client has closed its side.
void waitClosed(SocketHandle s) {
    char buffer[512];
    // Discards what arrives and ends on close, on an error or after five seconds of silence, so a
    // client that stays open cannot block the script for good.
    while (waitReadable(s, 5000) == 1 && recvSocket(s, buffer, sizeof buffer) > 0) {}
}

// Polls for up to two seconds until want bytes are there. A failed read ends the loop early and
// returns what had arrived, so the caller's comparison shows the shortfall.
std::string readFor(SerialDevice& device, size_t want) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        char buffer[64];
        uint32_t got = 0;
        if (!device.read(buffer, sizeof buffer, &got)) break;
        out.append(buffer, got);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// Turns the parser's callbacks into one string, so that order and content are compared together.
// DO for option 44 is recorded as N253/44, and a subnegotiation shows its option and its payload
// with doubled IACs undone.
struct Recorder : t::TelnetSink {
    void onData(const uint8_t* d, size_t n) override { events += "D[" + std::string(d, d + n) + "]"; }
    void onNegotiation(uint8_t verb, uint8_t option) override {
        events += "N" + std::to_string(verb) + "/" + std::to_string(option);
    }
    void onSubnegotiation(uint8_t option, const uint8_t* p, size_t n) override {
        events += "S" + std::to_string(option) + "[" + std::string(p, p + n) + "]";
    }
    std::string events;
};

// Joins neighbouring data events, which the parser may deliver in any pieces.
std::string mergedData(std::string events) {
    // Cutting out "]D[" joins two neighbours: "D[a]D[b]" becomes "D[ab]". A negotiation between
    // them keeps them apart, since its text does not end in a bracket.
    for (size_t at; (at = events.find("]D[")) != std::string::npos;) events.erase(at, 3);
    return events;
}

}  // namespace

TEST(Rfc2217Telnet, ParserSeparatesDataNegotiationAndSubnegotiation) {
    struct Case {
        const char* name;
        std::string input;
        std::string events;
        uint32_t malformed;
    };
    // In Telnet 255 is IAC, 250 opens and 240 closes a subnegotiation, 251 is WILL, 253 is DO and
    // 241 is NOP; 44 is the COM-PORT option. A command that cuts into a subnegotiation drops the
    // unfinished block and adds one to the malformed count, but is itself still delivered: after
    // 255 250 44 1, the bytes 255 251 3 give N251/3.
    const std::vector<Case> cases = {
        {"plain", "abc", "D[abc]", 0},
        {"doubled IAC", bytes({'a', 255, 255, 'b'}), "D[a]D[\xff]D[b]", 0},
        {"negotiation", bytes({255, 253, 44}), "N253/44", 0},
        {"subnegotiation with doubled IAC", bytes({255, 250, 44, 107, 255, 255, 255, 240}),
         "S44[" + bytes({107, 255}) + "]", 0},
        {"stray SE", bytes({255, 240, 'x'}), "D[x]", 1},
        {"command inside SB", bytes({255, 250, 44, 1, 255, 251, 3}), "N251/3", 1},
        {"SB without option", bytes({255, 250, 255, 253, 1}), "N253/1", 1},
        {"NOP is skipped", bytes({255, 241, 'y'}), "D[y]", 0},
    };
    for (const Case& c : cases) {
        Recorder whole;
        t::TelnetParser p1;
        p1.feed(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), whole);
        // Compared without merging, so this also pins how a single feed cuts its data: the doubled
        // IAC comes out as a piece of its own.
        EXPECT_EQ(whole.events, c.events) << c.name;
        EXPECT_EQ(p1.malformedCount(), c.malformed) << c.name;
        // Byte by byte gives the same meaning (data may come in smaller pieces).
        Recorder split;
        // Needs a fresh parser, because state carries over from one feed to the next. That is what
        // this pass tests: an IAC in one call has to be understood together with the verb in the
        // next.
        t::TelnetParser p2;
        for (char ch : c.input) p2.feed(reinterpret_cast<const uint8_t*>(&ch), 1, split);
        EXPECT_EQ(mergedData(split.events), mergedData(whole.events)) << c.name;
        EXPECT_EQ(p2.malformedCount(), c.malformed) << c.name;
    }
    // An oversized subnegotiation is dropped, and the stream goes on.
    std::string big = bytes({255, 250, 44});
    // Ten bytes over the limit, then a regular end and one data byte that shows the parser is back
    // in step.
    big += std::string(t::TelnetParser::kMaxSubnegotiation + 10, 'z');
    big += bytes({255, 240, 'k'});
    Recorder r;
    t::TelnetParser p;
    p.feed(reinterpret_cast<const uint8_t*>(big.data()), big.size(), r);
    EXPECT_EQ(r.events, "D[k]");
    // Counted once: the IAC SE that closes the dropped block is not counted again as a stray SE.
    EXPECT_EQ(p.malformedCount(), 1u);
}

TEST(Rfc2217Telnet, EncodersDoubleIacInValues) {
    // The rate goes out as four bytes, high byte first: 0x0003FFFF is 0, 3, 255, 255. Each 255 is
    // then doubled, and the final 255 240 is the real end of the block.
    EXPECT_EQ(t::comPortBaudRate(1, 0x0003FFFF), bytes({255, 250, 44, 1, 0, 3, 255, 255, 255, 255, 255, 240}));
    EXPECT_EQ(t::comPortCommand(5, 8), bytes({255, 250, 44, 5, 8, 255, 240}));
    std::string out;
    const uint8_t data[] = {1, 255, 2};
    // Appends the escaped bytes alone, without the subnegotiation frame the two encoders above
    // add.
    t::appendEscaped(out, data, 3);
    EXPECT_EQ(out, bytes({1, 255, 255, 2}));
}

TEST(SerialRfc2217, BadNamesAndUnreachableServersFailAtOnce) {
    struct Case {
        const wchar_t* path;
        uint32_t error;
    };
    // A port nobody listens on: bind one, note it, close it.
    socketStartup();
    SocketHandle s = createSocket(AddressFamily::IPv4, SocketType::Stream);
    bindSocket(s, SocketAddress::ipv4(0x7F000001u, 0));
    // Has to be a named variable: the table below keeps a pointer into it through c_str().
    const std::wstring closedPort = L"rfc2217://127.0.0.1:" + std::to_wstring(localPort(s));
    closeSocket(s);
    // A missing host, a missing port, port 0, a port above 65535, an IPv6 address without brackets
    // and trailing characters are all name errors. A well-formed name whose connection is refused
    // is reported as not found.
    const Case cases[] = {
        {L"rfc2217://", serialError::kInvalidName},
        {L"rfc2217://127.0.0.1", serialError::kInvalidName},
        {L"rfc2217://127.0.0.1:0", serialError::kInvalidName},
        {L"rfc2217://127.0.0.1:70000", serialError::kInvalidName},
        {L"rfc2217://::1:80", serialError::kInvalidName},
        {L"rfc2217://127.0.0.1:12x", serialError::kInvalidName},
        {closedPort.c_str(), serialError::kFileNotFound},
    };
    for (const Case& c : cases) {
        uint32_t error = 0;
        EXPECT_EQ(openSerialDevice(c.path, &error), nullptr) << wideToUtf8(c.path);
        EXPECT_EQ(error, c.error) << wideToUtf8(c.path);
    }
    socketCleanup();
    // The scheme is recognised in upper case too.
    EXPECT_TRUE(isRfc2217Path(L"RFC2217://x:1"));
    EXPECT_FALSE(isRfc2217Path(L"/dev/ttyS0"));
}

TEST(SerialRfc2217, RefusedOptionOrClosedConnectionFailsOpen) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        uint32_t error;
        const char* report;
    };
    const Case cases[] = {
        {"refused",
         [](SocketHandle c) {
             // Waits for the client's opening bytes, so that the refusal comes as an answer to
             // them.
             drain(c);
             sendAll(c, bytes({255, 254, 44}));  // DONT COM-PORT
             // Keeps the connection up until the client gives up. Returning here would close it,
             // and the open might then fail for the second case's reason instead.
             waitClosed(c);
         },
         serialError::kNotSupported, "server refused the COM-PORT option"},
        {"closed at once", [](SocketHandle) {}, serialError::kAccessDenied, "server closed the connection"},
    };
    for (const Case& c : cases) {
        // Has to exist before the open, which is when the report it looks for is written.
        testsupport::OutputCapture capture;
        ScriptedServer server(c.script);
        uint32_t error = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(openSerialDevice(server.Path(), &error), nullptr) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The open must fail on the server's answer or close, not by sitting out a long time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
        EXPECT_TRUE(capture.Contains(std::string("platform::Rfc2217Serial::Open, ") + c.report)) << c.name;
    }
}

TEST(SerialRfc2217, MalformedServerTrafficIsSurvived) {
    std::atomic<bool> done{false};
    std::atomic<bool> sawDontEcho{false};
    ScriptedServer server([&](SocketHandle c) {
        drain(c);
        std::string script = bytes({255, 253, 44});               // DO COM-PORT
        script += bytes({255, 240});                              // stray SE
        script += bytes({255, 250, 44, 255, 240});                // empty COM-PORT subnegotiation
        script += bytes({255, 250, 44, 107, 255, 240});           // NOTIFY-MODEMSTATE without state
        script += bytes({255, 250, 44, 200, 1, 2, 3, 255, 240});  // unknown command
        script += bytes({255, 250, 44, 5, 9});                    // broken by a negotiation:
        script += bytes({255, 251, 1});                           // WILL ECHO, to be refused
        script += std::string("A") + bytes({255, 255}) + "B";     // data with a doubled IAC
        script += bytes({255, 250, 44, 107, 0xB8, 255, 240});     // carrier on (with delta)
        sendAll(c, script);
        std::string got;
        while (!done && got.find(bytes({255, 250, 44, 1})) == std::string::npos) got += drain(c, 20);
        sawDontEcho = got.find(bytes({255, 254, 1})) != std::string::npos;
        // Answer the rate with the wrong length: a refusal, not a hang.
        sendAll(c, bytes({255, 250, 44, 101, 1, 255, 240}));
        while (!done) drain(c, 20);
    });
    uint32_t error = 0;
    auto device = openSerialDevice(server.Path(), &error);
    ASSERT_NE(device, nullptr) << error;
    ASSERT_TRUE(device->setEventMask(commEvent::kRxChar | commEvent::kRlsd));
    EXPECT_EQ(readFor(*device, 3),
              "A\xff"
              "B");
    uint32_t status = 0;
    testsupport::Eventually(1000, [&] {
        device->getModemStatus(&status);
        return status != 0;
    });
    EXPECT_EQ(status, modemStatus::kRlsdOn | modemStatus::kCtsOn | modemStatus::kDsrOn);
    SerialDcb dcb{};
    ASSERT_TRUE(device->getState(dcb));
    dcb.baudRate = 230400;
    EXPECT_FALSE(device->setState(dcb));
    EXPECT_EQ(lastSerialError(), serialError::kInvalidParameter);
    EXPECT_TRUE(sawDontEcho.load());
    done = true;
    device.reset();
}

TEST(SerialRfc2217, ServerClosingFailsReadsWritesAndEventWaits) {
    std::atomic<bool> closeNow{false};
    ScriptedServer server([&](SocketHandle c) {
        drain(c);
        // Acceptance and data go out together, so bytes that arrive while the open is still
        // finishing must be kept for the first read.
        sendAll(c, bytes({255, 253, 44}) + "last");
        while (!closeNow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    uint32_t error = 0;
    auto device = openSerialDevice(server.Path(), &error);
    ASSERT_NE(device, nullptr) << error;
    ASSERT_TRUE(device->setEventMask(commEvent::kRxChar));
    bool waited = true;
    std::thread waiter([&] {
        uint32_t mask = 0;
        // The arrival of "last" may end a wait successfully, so the thread waits again until
        // waitEvent returns false.
        while ((waited = device->waitEvent(&mask))) {}
    });
    EXPECT_EQ(readFor(*device, 4), "last");
    // Lets the script return, after which ScriptedServer closes the connection. The data is read
    // before this, so the close cannot interfere with it.
    closeNow = true;
    waiter.join();  // the wait ends when the connection does
    EXPECT_FALSE(waited);
    uint8_t b = 0;
    uint32_t got = 0;
    // Once the connection is gone a read is an error, not a success with 0 bytes as on an idle
    // line.
    EXPECT_FALSE(device->read(&b, 1, &got));
    EXPECT_EQ(lastSerialError(), serialError::kDeviceNotConnected);
    EXPECT_FALSE(device->escape(SerialEscape::SetDtr));
    uint32_t status = 0;
    EXPECT_FALSE(device->getModemStatus(&status));
    // A write may still reach the socket buffer once; it fails soon after.
    bool writeFailed = false;
    // Tries up to 100 times with a 5 ms pause, which leaves the closed connection about half a
    // second to show up as a failed write.
    for (int i = 0; i < 100 && !writeFailed; ++i) {
        uint32_t written = 0;
        writeFailed = !device->write("x", 1, &written, kSerialInfinite);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(writeFailed);
}

TEST(SerialRfc2217, CarrierPresentAtConnectIsSeenFromAServerThatReportsChangesOnly) {
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    ScriptedServer server([&](SocketHandle c) {
        // Kept across drains, so a command split between two reads is still found once its rest
        // arrives.
        std::string got;
        bool accepted = false;
        // Command 7 with no value asks for the modem state; the server's answer is command 107
        // with one state byte.
        const std::string poll = bytes({255, 250, 44, 7, 255, 240});
        while (!done) {
            got += drain(c, 10);
            // 255 251 44 is the client's WILL COM-PORT. It stays in got, so the accepted flag
            // keeps the answer from being sent again on each pass.
            if (!accepted && got.find(bytes({255, 251, 44})) != std::string::npos) {
                sendAll(c, bytes({255, 253, 44}));  // DO COM-PORT; no modem state on the mask
                accepted = true;
            }
            for (size_t at; (at = got.find(poll)) != std::string::npos;) {
                // Removes the request just found, so it is counted and answered once; the loop
                // then looks for another in the same data.
                got.erase(at, poll.size());
                ++polls;
                // 0xB0 is 0x80 carrier, 0x20 DSR and 0x10 CTS with no change bits, as nothing has
                // changed since the connection began.
                sendAll(c, bytes({255, 250, 44, 107, 0xB0, 255, 240}));  // carrier, CTS, DSR as they are
            }
        }
    });
    uint32_t error = 0;
    auto device = openSerialDevice(server.Path(), &error);
    ASSERT_NE(device, nullptr) << error;
    uint32_t status = 0;
    // Asked once, without polling, so the state must be known by the time this call returns.
    ASSERT_TRUE(device->getModemStatus(&status));
    EXPECT_EQ(status, modemStatus::kRlsdOn | modemStatus::kCtsOn | modemStatus::kDsrOn);
    // The script sends a modem state only in answer to a request, so the client must have asked at
    // least once.
    EXPECT_GE(polls.load(), 1);
    done = true;
    device.reset();
}

namespace {

// Counts bytes after the parser has undone the doubling, so data can be compared with the byte
// counts the client's writes report. The tests send nothing but 0xFF as data, so a different byte
// means that the stream lost its step.
struct StallCounter : t::TelnetSink {
    void onData(const uint8_t* d, size_t n) override {
        for (size_t i = 0; i < n; ++i) bad += d[i] != 0xFF;
        data += n;
    }
    void onNegotiation(uint8_t, uint8_t) override {}
    void onSubnegotiation(uint8_t, const uint8_t*, size_t) override {}
    size_t data = 0;
    size_t bad = 0;
};

// Accepts the COM-PORT option, then reads nothing until told to; then counts the data
// bytes (and the ones that are not 0xFF) until the client closes.
struct StallingServer {
    // The script captures this and its thread starts right here. The flags and totals are declared
    // before server, so they are initialised before the thread runs and destroyed after it has
    // ended.
    StallingServer()
        : server(std::make_unique<ScriptedServer>([this](SocketHandle c) {
              drain(c);
              sendAll(c, bytes({255, 253, 44}));
              while (!reading && !ending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              t::TelnetParser parser;
              StallCounter counter;
              std::vector<char> buffer(65536);
              // Ends when the client closes, after five seconds of silence, or once ending is set.
              while (!ending && waitReadable(c, 5000) == 1) {
                  const int n = recvSocket(c, buffer.data(), static_cast<int>(buffer.size()));
                  if (n <= 0) break;
                  parser.feed(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n), counter);
              }
              // Totals are published only when the script is done, so a test has to reset server,
              // which joins the thread, before it reads them.
              data = counter.data;
              bad = counter.bad;
              malformed = parser.malformedCount();
          })) {}
    ~StallingServer() {
        // Releases a script that was never told to read, so that the join inside reset can return.
        // If the test has already reset server, the second reset does nothing.
        ending = true;
        server.reset();
    }
    std::wstring Path() const { return server->Path(); }
    std::atomic<bool> reading{false};
    std::atomic<bool> ending{false};
    std::atomic<size_t> data{0};
    std::atomic<size_t> bad{0};
    std::atomic<uint32_t> malformed{0};
    std::unique_ptr<ScriptedServer> server;  // reset: the script has ended
};

// Every byte doubles on the wire, so a time-out may well cut a pair in half.
const std::vector<uint8_t> kIacChunk(64 * 1024, 0xFF);

// Bounded writes until one fails: its time (-1: none did) and the bytes reported written.
int64_t fillUntilStalled(SerialDevice& device, uint32_t boundMs, size_t* total, uint32_t* error) {
    // Up to 400 chunks of 64 KiB, or 25 MiB of data and twice that on the wire, to fill the
    // buffers between the two sides.
    for (int i = 0; i < 400; ++i) {
        uint32_t written = 0;
        // Taken anew for each write, so the returned time covers the failing write alone.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = device.write(kIacChunk.data(), static_cast<uint32_t>(kIacChunk.size()), &written, boundMs);
        *total += written;
        if (!ok) {
            *error = lastSerialError();
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        }
        // A write that reports success must have taken the whole chunk; only a failing one may be
        // partial, and its count is added to the total too.
        EXPECT_EQ(written, kIacChunk.size());
    }
    return -1;
}

}  // namespace

// A bounded write fails with the time-out code, and what the writes report as written is
// what the server reads once it reads again, a cut IAC pair being finished first.
TEST(SerialRfc2217, BoundedWriteToAServerThatStopsReadingTimesOutAndCountsWhatWent) {
    StallingServer stalling;
    uint32_t error = 0;
    auto device = openSerialDevice(stalling.Path(), &error);
    ASSERT_NE(device, nullptr) << error;
    size_t total = 0;
    const int64_t took = fillUntilStalled(*device, 500, &total, &error);
    ASSERT_GE(took, 0) << "the writes never stalled";
    EXPECT_EQ(error, serialError::kTimeout);
    // The bound is 500 ms; 50 ms of leeway below it allows for timer differences, and the upper
    // limit is loose for a busy machine.
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 2000);

    stalling.reading = true;
    uint32_t written = 0;
    // The timed-out write may have stopped between the two bytes of a doubled IAC, so this one has
    // to send the missing half first. Its bound is longer because the server must first work
    // through the backlog.
    ASSERT_TRUE(device->write(kIacChunk.data(), 1000, &written, 5000));
    total += written;
    // The order matters: closing the device ends the server's read loop, and resetting the server
    // then joins the thread that stores the totals. The other way round, the join would wait on a
    // connection that is still open.
    device.reset();
    stalling.server.reset();
    // total includes the partial count of the write that timed out, so a byte reported but not
    // sent, or sent but not reported, shows up here.
    EXPECT_EQ(stalling.data.load(), total);
    EXPECT_EQ(stalling.bad.load(), 0u);
    EXPECT_EQ(stalling.malformed.load(), 0u);
}

TEST(SerialRfc2217, ShutdownEndsAWriteWaitingForAServerThatStoppedReading) {
    // Never told to read in this test; its destructor sets ending, which lets the script finish.
    StallingServer stalling;
    uint32_t error = 0;
    auto device = openSerialDevice(stalling.Path(), &error);
    ASSERT_NE(device, nullptr) << error;
    size_t total = 0;
    ASSERT_GE(fillUntilStalled(*device, 300, &total, &error), 0) << "the writes never stalled";
    // The line is full: a write without a bound waits until shutdown ends it (or fails
    // at once if shutdown came first).
    bool writeOk = true;
    uint32_t writeError = 0;
    std::thread writer([&] {
        uint32_t written = 0;
        writeOk = device->write(kIacChunk.data(), static_cast<uint32_t>(kIacChunk.size()), &written, kSerialInfinite);
        // Read on the writer thread right after the write, before another serial call can replace
        // the code.
        writeError = lastSerialError();
    });
    // Gives the writer time to get into its wait, so that shutdown normally meets a blocked write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopping = std::chrono::steady_clock::now();
    device->shutdown();
    writer.join();
    // Measured from just before shutdown to the end of the join, so it covers the time the writer
    // takes to notice.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(1000));
    EXPECT_FALSE(writeOk);
    // A write ended by shutdown is reported as aborted, not as timed out.
    EXPECT_EQ(writeError, serialError::kOperationAborted);
}

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Room for sanitizers and wine; a wait that missed the abort takes seconds longer.
constexpr int64_t kAbortSlackMs = 500;

// Sets the flag once ready() holds (or after 5 s), from a thread of its own.
class AbortWhen {
public:
    explicit AbortWhen(std::function<bool()> ready) {
        m_thread = std::thread([this, ready] {
            testsupport::StallingPortServer::WaitFor(ready, 5000);
            m_raised = std::chrono::steady_clock::now();
            flag.store(1);
        });
    }
    ~AbortWhen() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Milliseconds from the abort to now.
    int64_t sinceRaised() {
        if (m_thread.joinable()) m_thread.join();
        return msSince(m_raised);
    }

    SerialAbortFlag flag{0};

private:
    std::chrono::steady_clock::time_point m_raised{};
    std::thread m_thread;
};

}  // namespace

// Servers that stop short of an open: the owner's abort ends each wait for them at once,
// and a server whose handshake never completes fails the open within the connect limit.
TEST(SerialRfc2217, AbortEndsTheWaitsForAServerThatStopsShort) {
    testsupport::StoppingPortServers servers;
    auto& unanswered = servers.unanswered;
    auto& silent = servers.silent;
    auto& comPortOnly = servers.comPortOnly;
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        std::wstring path;
        std::function<bool()> waiting;  // the open is waiting for the server
    };
    const Case cases[] = {
        {"handshake never completes", unanswered.Path(), [&] { return std::chrono::steady_clock::now() > settle; }},
        {"no answer to the Telnet negotiation", silent.Path(), [&] { return silent.Connections() > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == unanswered.Path() && !unanswered.Usable()) continue;  // such a backlog refuses here
        AbortWhen abort(c.waiting);
        uint32_t error = 0;
        EXPECT_EQ(openSerialDevice(c.path, &error, &abort.flag), nullptr);
        EXPECT_EQ(error, serialError::kOperationAborted);
        EXPECT_LE(abort.sinceRaised(), kAbortSlackMs);
    }

    // A server that agreed to the option and acknowledges no setting: the open succeeds,
    // a setting waits for its answer until the abort, and a line change under the abort
    // still goes out, unconfirmed.
    {
        AbortWhen abort([&] { return comPortOnly.SettingsAsked() > 0; });
        uint32_t error = 0;
        auto device = openSerialDevice(comPortOnly.Path(), &error, &abort.flag);
        ASSERT_NE(device, nullptr) << error;
        SerialDcb dcb{};
        ASSERT_TRUE(device->getState(dcb));
        dcb.baudRate = 115200;
        EXPECT_FALSE(device->setState(dcb));
        EXPECT_EQ(lastSerialError(), serialError::kOperationAborted);
        EXPECT_LE(abort.sinceRaised(), kAbortSlackMs);
        const int asked = comPortOnly.SettingsAsked();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(device->escape(SerialEscape::SetDtr));
        EXPECT_LE(msSince(start), kAbortSlackMs);
        EXPECT_TRUE(
            testsupport::StallingPortServer::WaitFor([&] { return comPortOnly.SettingsAsked() > asked; }, 2000));
    }

    // Without an abort the handshake that never completes ends at the connect limit.
    if (unanswered.Usable()) {
        testsupport::OutputCapture capture;
        uint32_t error = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(openSerialDevice(unanswered.Path(), &error), nullptr);
        EXPECT_EQ(error, serialError::kFileNotFound);
        EXPECT_GE(msSince(start), static_cast<int64_t>(kRfc2217ConnectLimitMs) - 100);
        EXPECT_LE(msSince(start), static_cast<int64_t>(kRfc2217ConnectLimitMs) + kAbortSlackMs);
        EXPECT_TRUE(capture.Contains("platform::Rfc2217Serial::Open, cannot connect"));
    }
}
