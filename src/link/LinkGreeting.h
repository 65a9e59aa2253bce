#pragma once
// The greeting of a stream link and the identity it checks. It holds what this end offers
// (time-outs, highest protocol version), what the two ends agreed (time-outs, version,
// session token), the identity record (the answering side's own; on the calling side the
// one a reconnection must meet again, then the one learned from the other end) and when
// the last Greet went out. For each control message received it decides what the link
// does: go up, go down, refuse the other end as another instrument, and which message to
// answer with. The link does it: the greeting writes nothing and knows no link, only the
// link's reports.
//
// Threads: Receive runs on whoever holds the link's input (its receive thread, or a
// reading caller, which hands it pings only); the rest on any thread. The records are
// under one lock; what every frame reads (version, write bound) is atomic.
#include <atomic>
#include <cstdint>
#include <string>

#include "link/TraceHelper.h"
#include "platform/CriticalSection.h"
#include "serialization/TopStream.h"
#include "wire/MonitoringMessages.h"
#include "wire/TcpHeader.h"

namespace OrvStack {

// The console line ("%08d %s, ...\n", tick and function) with which a link layer gives up
// on a link that found another instrument (result 1) or a rebooted one (result 2); null
// for every other result.
const char* GiveUpLine(uint32_t result);

class LinkGreeting {
public:
    // The link's result when the greeting refused the other end.
    static constexpr uint32_t kResultWrongInstrument = 1;
    static constexpr uint32_t kResultSessionMismatch = 2;

    // Offered time-outs are kept to a sane range (0 stays 0: no pings): each at most
    // kMaxTimeoutMs, so that no sum wraps, the remote one at least kMinRemoteMs.
    static constexpr uint32_t kMinRemoteMs = 100;
    // A peer that agrees on a ping interval of 1 ms would have us ping a thousand times a
    // second: the local time-out has the same floor, or our own configured one if lower.
    static constexpr uint32_t kMinLocalMs = 100;
    static constexpr uint32_t kMaxTimeoutMs = 3600000;
    // How long a write may wait before the handshake has settled the silence limit.
    static constexpr uint32_t kDefaultWriteBoundMs = 32000;
    // A Greet sent this much less than the interval ago still counts as due.
    static constexpr uint32_t kGreetSlackMs = 50;

    enum class Change : uint8_t {
        None,
        Up,       // the link comes up (or stays up)
        Down,     // the other end said Goodbye
        Refused,  // another instrument, or the same one rebooted: the receive loop ends
    };
    // What the link does with one control message, in this order: the frame counters start
    // again, the link changes, the answer goes out.
    struct Reply {
        bool resetCounters = false;
        Change change = Change::None;
        uint32_t result = 0;  // Refused: the link's result code
        uint8_t answer = 0;   // the control message to answer with (MonitorCode), 0 for none
    };

    // What this end brings to the greeting and what the two ends agreed so far.
    struct Agreement {
        OrvProtocol::MonitorTimeout configured{30000, 30000, 2000};
        OrvProtocol::MonitorTimeout negotiated;
        OrvProtocol::MonitoredWhoAreYou identity;
        uint32_t token = 0;  // 0: none
        uint8_t version = 0;
    };
    // One control message as received, its body parsed (only the one its code names).
    struct Message {
        uint8_t code = 0;
        OrvProtocol::MonitoredWhoAreYou whoAreYou;
        OrvProtocol::MonitoredNegotiate negotiate;
        OrvProtocol::MonitoredAgree agree;
        OrvProtocol::MonitoredGreet greet;
    };
    struct Decision {
        Reply reply;
        // Negotiate and Agree: the offered time-outs were out of range and are used clamped.
        bool clamped = false;
        OrvProtocol::MonitorTimeout offered;
        OrvProtocol::MonitorTimeout used;
    };
    // What the link does with message, and the agreement after it. now: the tick (a new
    // token is made from it).
    static Decision Decide(Agreement& agreement, const Message& message, uint8_t maximumVersion, uint32_t now);
    // The offered time-outs kept to the sane range; configuredLocal lowers the floor of
    // the ping interval.
    static OrvProtocol::MonitorTimeout ClampOffered(const OrvProtocol::MonitorTimeout& offered,
                                                    uint32_t configuredLocal);
    // Whether a Greet is due interval ms after the last one (0: none yet), modulo 2^32.
    static bool GreetDue(uint32_t now, uint32_t lastGreet, uint32_t interval);

    // trace outlives the greeting; address is the link's, as its reports show it. The
    // answering side introduces itself with its own identity; the calling side checks the
    // other end's.
    LinkGreeting(TraceHelper& trace, uint32_t address, bool answeringSide, uint8_t maximumVersion);

    // One control message (data from position 0): its header and checksum checked and its
    // body parsed, each failure reported (the message then changes nothing), the decision
    // applied and reported. now: the tick.
    Reply Receive(TopStream& data, uint32_t now);
    // Writes the control message code as things stand into stream (see
    // OrvProtocol::BuildControlMessage): WhoAreYou and Goodbye carry the identity record,
    // Negotiate the configured time-outs and the version, Agree the agreed time-outs and
    // the token, Greet the token; any other code no body.
    void BuildMessage(uint8_t code, TopStream& stream) const;

    void SetTimeouts(uint32_t local, uint32_t remote, uint32_t lost);
    // Calling side: the identity a reconnection must meet again. Ignored on the answering side.
    void SetExpectedPeer(const std::string& name, uint32_t sessionId);
    // Answering side: the server info, and a station name and session id other than the
    // process's own (for simulators). Ignored on the calling side.
    void SetServerInfo(const std::string& text, uint16_t value);
    void SetOwnIdentity(const std::string& name, uint32_t sessionId);
    void GetPeerIdentity(std::string& name, uint32_t& sessionId) const;
    void GetServerInfo(std::string& text, uint16_t& value) const;
    OrvProtocol::MonitorTimeout GetNegotiated() const;

    uint8_t Version() const { return m_version.load(); }
    // The agreed remote time-out (0 before the handshake).
    uint32_t NegotiatedRemoteMs() const { return m_negotiated_remote.load(); }
    // How long a write may wait: the silence limit in force, or the default before the
    // handshake or without pings.
    uint32_t WriteBoundMs() const { return m_write_bound.load(); }

    // Greets are rate-limited by their sender, under the link's send lock.
    bool GreetDue(uint32_t now, uint32_t interval) const { return GreetDue(now, m_last_greet.load(), interval); }
    void NoteGreetSent(uint32_t now) { m_last_greet.store(now == 0 ? 1 : now); }
    // The link went up or down: the next Greet goes at once. Not under the send lock: the
    // down step runs this, and a write stuck under the lock is what it is there to end.
    void ForgetLastGreet() { m_last_greet.store(0); }

private:
    // Reads a message's body; false, with the report that names it ("who are you",
    // "negotiation", ...), when the message ends too soon.
    bool ParseBody(TopStream& data, VondSerializeRoot& body, const char* name);
    void Report(const Decision& decision);
    // After the records changed (under m_lock): the atomics every frame reads.
    void Publish();

    TraceHelper& m_trace;
    const uint32_t m_address;
    const bool m_answering;
    const uint8_t m_maximum_version;

    mutable platform::CriticalSection m_lock;  // m_agreement
    Agreement m_agreement;
    std::atomic<uint8_t> m_version{0};
    std::atomic<uint32_t> m_negotiated_remote{0};
    std::atomic<uint32_t> m_write_bound{kDefaultWriteBoundMs};
    std::atomic<uint32_t> m_last_greet{0};
};

}  // namespace OrvStack
