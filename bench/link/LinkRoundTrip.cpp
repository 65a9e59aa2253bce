// What one frame costs on a loopback round trip. RawFrame/* writes the 4-byte frame header
// and a 40-byte payload either in one gathered send or in two sends (with and without
// TCP_NODELAY), the peer echoing each frame whole. LinkRoundTrip sends ORV packets through
// a calling-side TcpIpLink to an answering-side one whose upper node echoes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "link/TcpIpLink.h"
#include "platform/Socket.h"
#include "routing/NetworkNode.h"
#include "routing/NetworkQueue.h"

using namespace platform;

namespace {

// The 4-byte header plus the 40-byte payload. RawFrame derives the payload size from it, so the
// two cannot drift apart.
constexpr int kFrame = 44;

// A stream socket may deliver a frame in pieces, so this keeps reading until n bytes are in. A
// closed connection and an error both give false, which is how the echo thread learns to stop.
bool ReadAll(SocketHandle s, uint8_t* buffer, int n) {
    for (int got = 0; got < n;) {
        int r = recvSocket(s, buffer + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// A connected loopback pair built on a single thread. That works because the system completes the
// connection in the listener's backlog, so connecting does not have to wait for the accept. Port 0
// lets the system pick a free port, which localPort then reads back.
struct Pair {
    SocketHandle listener = kInvalidSocket, client = kInvalidSocket, server = kInvalidSocket;
    Pair(bool noDelay) {
        socketStartup();
        listener = createSocket(AddressFamily::IPv4, SocketType::Stream);
        bindSocket(listener, SocketAddress::ipv4(0x7F000001u, 0));
        listenSocket(listener, 1);
        client = createSocket(AddressFamily::IPv4, SocketType::Stream);
        connectSocket(client, SocketAddress::ipv4(0x7F000001u, localPort(listener)));
        server = acceptSocket(listener, nullptr);
        setNoDelay(client, noDelay);
        setNoDelay(server, noDelay);
    }
    // Closes whatever the members hold at this point. BM_LinkRoundTrip therefore resets client and
    // server once its links have taken the sockets over.
    ~Pair() {
        closeSocket(client);
        closeSocket(server);
        closeSocket(listener);
        socketCleanup();
    }
};

void RawFrame(benchmark::State& state, bool gathered, bool noDelay) {
    Pair pair(noDelay);
    // The peer does not look at the header. It answers only when all 44 bytes are in, so a payload
    // that is held back delays the whole round trip.
    std::thread echo([&] {
        uint8_t frame[kFrame];
        while (ReadAll(pair.server, frame, kFrame))
            if (sendSocket(pair.server, frame, kFrame) != kFrame) break;
    });
    uint8_t header[4] = {0x4D, 0x53, 0x04, 0x00};
    uint8_t payload[kFrame - 4] = {};
    uint8_t back[kFrame];
    for (auto _ : state) {
        if (gathered) {
            sendSocketGather(pair.client, header, 4, payload, kFrame - 4);
        } else {
            // Two small writes in a row. With TCP_NODELAY the payload leaves at once; without it,
            // Nagle's algorithm may keep it back until the header has been acknowledged.
            sendSocket(pair.client, header, 4);
            sendSocket(pair.client, payload, kFrame - 4);
        }
        if (!ReadAll(pair.client, back, kFrame)) state.SkipWithError("echo lost");
    }
    // Ends the echo thread's blocking read. Without it, the join below would wait forever.
    shutdownSocket(pair.client, ShutdownHow::Both);
    echo.join();
}

void BM_RawFrame_OneSend(benchmark::State& state) {
    RawFrame(state, true, true);
}
void BM_RawFrame_TwoSends(benchmark::State& state) {
    RawFrame(state, false, true);
}
void BM_RawFrame_TwoSendsNagle(benchmark::State& state) {
    RawFrame(state, false, false);
}
// Real time is used because most of a round trip is spent waiting for the other thread, which this
// thread's CPU time would not show.
BENCHMARK(BM_RawFrame_OneSend)->UseRealTime();
BENCHMARK(BM_RawFrame_TwoSends)->UseRealTime();
// The iterations are fixed at a low number because a single round trip can take as long as a
// delayed acknowledgement.
BENCHMARK(BM_RawFrame_TwoSendsNagle)->UseRealTime()->Iterations(20);

// The upper node on each side: the answering one sends every packet back, the calling
// one counts what comes home.
class EndNode : public OrvStack::NetworkNode {
public:
    explicit EndNode(bool echo) : NetworkNode(L"OrvLayerNode"), m_echo(echo) { ActivateQueue(true); }
    // Runs while the lock and the condition variable still exist, since members are destroyed only
    // after the destructor's body.
    ~EndNode() override { DeactivateQueue(); }
    // The echoing side returns before counting, so WaitReceived is of use only on the calling
    // side.
    void Receive(OrvStack::NetworkQueuePtr, TopStreamPtr& data, uint32_t) override {
        if (m_echo) {
            Send(data, 0xFFFFFFFFu, true, 0);
            return;
        }
        std::lock_guard<std::mutex> g(m_lock);
        ++m_received;
        m_changed.notify_all();
    }
    void Register(OrvStack::NetworkQueuePtr network) override {
        NetworkNode::Register(network);
        std::lock_guard<std::mutex> g(m_lock);
        m_registered = true;
        m_changed.notify_all();
    }
    uint32_t GetNodeType() override { return 4; }
    void WaitRegistered() {
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait(l, [&] { return m_registered; });
    }
    // Takes the running total, not the number since the last call: the third round trip waits for
    // 3.
    bool WaitReceived(uint64_t n) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::seconds(5), [&] { return m_received >= n; });
    }
    void SendDown(TopStreamPtr p) { Send(p, 0xFFFFFFFFu, true, 0); }

private:
    bool m_echo;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_registered = false;
    uint64_t m_received = 0;
};

// Declaration order is the teardown order in reverse. The inner block destroys both links first,
// then the nodes whose networks they were given, and the socket pair goes last.
void BM_LinkRoundTrip(benchmark::State& state) {
    Pair pair(true);
    EndNode near(false), far(true);
    {
        OrvStack::TcpIpLink answering(nullptr, pair.server, far.GetNetwork(), nullptr,
                                      OrvStack::MonitoredLink::kAnsweringSide);
        OrvStack::TcpIpLink calling(nullptr, pair.client, near.GetNetwork(), nullptr,
                                    OrvStack::MonitoredLink::kCallingSide);
        pair.server = pair.client = kInvalidSocket;  // the links own them now
        answering.Activate();
        calling.Activate();
        // Both ends must be registered before the first packet is sent, or it could set out with
        // no finished path to the far node.
        near.WaitRegistered();
        far.WaitRegistered();
        const uint32_t size = static_cast<uint32_t>(state.range(0));
        uint64_t sent = 0;
        for (auto _ : state) {
            // A new packet is built on every pass, inside the measured loop, so its allocation and
            // copying are part of the figure.
            auto p = std::make_shared<TopStream>(size);
            std::vector<uint8_t> bytes(size, 0);
            bytes[0] = 1;
            // The size goes into bytes 6 and 7, low byte first: 1400 is 0x0578, giving 0x78 and
            // then 0x05. Two bytes make 65535 the largest size that fits.
            bytes[6] = static_cast<uint8_t>(size);
            bytes[7] = static_cast<uint8_t>(size >> 8);
            p->Write(bytes.data(), size);
            near.SendDown(p);
            if (!near.WaitReceived(++sent)) {
                state.SkipWithError("echo lost");
                break;
            }
        }
        // Doubled because each packet crosses the link twice, out and back.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
    }
}
BENCHMARK(BM_LinkRoundTrip)->Arg(40)->Arg(1400)->Arg(65535)->UseRealTime();

}  // namespace
