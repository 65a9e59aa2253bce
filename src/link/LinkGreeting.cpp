/*
 * Runs one link's handshake as a small state machine over a single agreement record. A received
 * control message is checksummed, parsed, and passed under the lock to a static decision function
 * that changes the agreement and returns what the link should do. The values frames read often are
 * then copied into atomics, and reports go out after the lock is released. Outgoing messages are
 * built from the same record, so an answer has to be built after the decision that asked for it.
 * The calling end's usual path is WhoAreYou answered with Negotiate, then Agree; the answering end
 * takes Negotiate and replies with Agree.
 */
#include "link/LinkGreeting.h"

#include <algorithm>
#include <exception>

#include "platform/Process.h"
#include "runtime/CLock.h"

namespace OrvStack {
namespace {

// The greeting's reports carry the name of the link's function that handles control
// messages.
const char* const kFunction = "OrvStack::MonitoredLink::HandleControlMessage";

// A host without a DNS name yields "PC-HOST-UNKNOWN", so the name sent to the other end is not
// left blank after the prefix.
std::string MakeHostName() {
    std::string host = platform::dnsHostName();
    return "PC-HOST-" + (host.empty() ? std::string("UNKNOWN") : host);
}

// Decide compares an offer before and after clamping with this; any difference marks the decision
// as clamped and leads to a report.
bool SameTimeouts(const OrvProtocol::MonitorTimeout& a, const OrvProtocol::MonitorTimeout& b) {
    return a.local == b.local && a.remote == b.remote && a.lost == b.lost;
}

}  // namespace

const char* GiveUpLine(uint32_t result) {
    switch (result) {
        case LinkGreeting::kResultWrongInstrument:
            return "%08d %s, Client trying to connect to wrong instrument. Instrument name does not match.\n";
        case LinkGreeting::kResultSessionMismatch:
            return "%08d %s, Client trying to connect to a rebooted instrument. Tcp session ID does not match.\n";
        default:
            return nullptr;
    }
}

LinkGreeting::LinkGreeting(TraceHelper& trace, uint32_t address, bool answeringSide, uint8_t maximumVersion)
    : m_trace(trace),
      m_address(address),
      m_answering(answeringSide),
      m_maximum_version(std::min<uint8_t>(maximumVersion, OrvProtocol::TcpHeader::kMaxVersion)) {
    // This is the version that WhoAreYou announces. The agreement's own version stays 0 until a
    // WhoAreYou or Negotiate settles it.
    m_agreement.identity.version = m_maximum_version;
    // Only the answering end names itself. The calling end (every link the client builds)
    // never needs the name, so its connects and reconnects never wait for a resolver.
    if (m_answering) {
        // The process id serves as session id, so all links answered by one process show the same
        // one unless SetOwnIdentity replaces it.
        m_agreement.identity.sessionId = platform::processId();
        m_agreement.identity.name = MakeHostName();
    }
    Publish();
}

// Zero passes through because it means no pings. With 30000 configured, an offered local of 1
// becomes 100; with 20 configured the floor drops to 20, so 1 becomes 20 and 50 stays 50. The
// silence limit has an upper bound but no floor.
OrvProtocol::MonitorTimeout LinkGreeting::ClampOffered(const OrvProtocol::MonitorTimeout& offered,
                                                       uint32_t configuredLocal) {
    const auto clamp = [](uint32_t v, uint32_t low) {
        return v == 0 ? 0 : std::clamp<uint32_t>(v, low, kMaxTimeoutMs);
    };
    OrvProtocol::MonitorTimeout t = offered;
    // A short ping interval costs pings by the thousand (unless we asked for it ourselves);
    // a short silence limit ends the link at once.
    t.local = clamp(offered.local, configuredLocal != 0 ? std::min(kMinLocalMs, configuredLocal) : kMinLocalMs);
    t.remote = clamp(offered.remote, kMinRemoteMs);
    t.lost = std::min(offered.lost, kMaxTimeoutMs);
    return t;
}

bool LinkGreeting::GreetDue(uint32_t now, uint32_t lastGreet, uint32_t interval) {
    // The radio's passes greet once per interval and wait exactly that long between them:
    // a tick's coarseness must not turn every second Greet into a skipped one.
    return lastGreet == 0 || now - lastGreet + kGreetSlackMs >= interval;
}

// Works on its arguments alone, without locks or traces, so Receive must hold m_lock around it and
// report afterwards. A message that changes nothing returns the default reply: no change, no
// answer.
LinkGreeting::Decision LinkGreeting::Decide(Agreement& agreement, const Message& message, uint8_t maximumVersion,
                                            uint32_t now) {
    namespace Code = OrvProtocol::MonitorCode;
    Decision d;
    // An absurd offer (1 ms, or one whose sum wraps) would end the link as soon as it came
    // up, and so make it redial without pause.
    const auto clampOffer = [&](const OrvProtocol::MonitorTimeout& offered) {
        const OrvProtocol::MonitorTimeout used = ClampOffered(offered, agreement.configured.local);
        d.clamped = !SameTimeouts(used, offered);
        d.offered = offered;
        d.used = used;
        return used;
    };
    switch (message.code) {
        case Code::WhoAreYou: {
            const OrvProtocol::MonitoredWhoAreYou& peer = message.whoAreYou;
            // A session id on record is an identity the other end must show again.
            if (agreement.identity.sessionId != 0) {
                // The name is checked before the session id, so a different instrument is reported
                // as such and not as a reboot. Both refusals return before the agreement is
                // touched, which keeps the expected identity for the next attempt.
                if (static_cast<const std::string&>(peer.name) !=
                    static_cast<const std::string&>(agreement.identity.name)) {
                    d.reply.change = Change::Refused;
                    d.reply.result = kResultWrongInstrument;
                    return d;
                }
                if (peer.sessionId != agreement.identity.sessionId) {
                    d.reply.change = Change::Refused;
                    d.reply.result = kResultSessionMismatch;
                    return d;
                }
            }
            agreement.version = std::min(maximumVersion, peer.version);
            // Replaces the whole record, server info included, so GetServerInfo on the calling
            // side returns the peer's data from here on.
            agreement.identity = peer;
            d.reply.resetCounters = true;
            d.reply.answer = Code::Negotiate;
            break;
        }
        // The agreement is left alone, token included, so a later Greet carrying that token can
        // still bring the link up.
        case Code::Goodbye:
            d.reply.change = Change::Down;
            break;
        case Code::Negotiate: {
            const OrvProtocol::MonitorTimeout offered = clampOffer(message.negotiate.timeouts);
            OrvProtocol::MonitorTimeout& agreed = agreement.negotiated;
            // The shorter ping intervals and the longer silence allowance win. Configured
            // 30000/30000/2000 against offered 10000/40000/5000 gives 10000/30000/5000. A 0 from
            // either end wins the minimum and so turns that interval off.
            agreed.local = std::min(offered.local, agreement.configured.local);
            agreed.remote = std::min(offered.remote, agreement.configured.remote);
            agreed.lost = std::max(agreement.configured.lost, offered.lost);
            agreement.version = std::min(maximumVersion, message.negotiate.version);
            // The Agree answer carries this token to the other end, which can show it again in a
            // Greet to resume without a new handshake.
            agreement.token = now ^ agreement.identity.sessionId;
            d.reply.change = Change::Up;
            d.reply.answer = Code::Agree;
            break;
        }
        case Code::Agree:
            // The answering end has already combined both offers, so its result is taken over
            // without another minimum, merely clamped. The version stays as WhoAreYou settled it.
            agreement.negotiated = clampOffer(message.agree.timeouts);
            agreement.token = message.agree.token;
            d.reply.change = Change::Up;
            break;
        case Code::Greet:
            // Token 0 means none, so a Greet that arrives before any handshake goes to the other
            // branch even if it carries 0 as well.
            if (agreement.token != 0 && message.greet.token == agreement.token) {
                d.reply.change = Change::Up;
                d.reply.answer = Code::Agree;
            } else {
                // Not the session we know: start the greeting over.
                agreement.token = 0;
                // The identity stays on record, because the WhoAreYou answer is built from it.
                agreement.version = 0;
                d.reply.resetCounters = true;
                d.reply.answer = Code::WhoAreYou;
            }
            break;
        default:
            break;  // pings and the rest change nothing
    }
    return d;
}

LinkGreeting::Reply LinkGreeting::Receive(TopStream& data, uint32_t now) {
    namespace Code = OrvProtocol::MonitorCode;
    data.SetPos(0);
    OrvProtocol::OrvHeader control;
    control.ParseBinaryStream(data);
    Message message;
    // In a control message the header's version field holds the message code.
    message.code = control.version;
    if (!OrvProtocol::CheckControlChecksum(control, data)) {
        m_trace.Trace(TraceHelper::kLinkTraceId, kErrorLevel, TraceHelper::kEchoConsole,
                      "%s: Invalid checsum for control message. Probably of type %S", kFunction,
                      OrvProtocol::GetMonitorCodeName(message.code));
        return {};
    }
    // The body is read from a fixed offset, whatever position the checksum check left the stream
    // in.
    data.SetPos(OrvProtocol::kControlHeaderSize);
    switch (message.code) {
        case Code::WhoAreYou:
            if (!ParseBody(data, message.whoAreYou, "who are you")) return {};
            break;
        case Code::Negotiate:
            if (!ParseBody(data, message.negotiate, "negotiation")) return {};
            break;
        case Code::Agree:
            if (!ParseBody(data, message.agree, "agree")) return {};
            break;
        case Code::Greet:
            if (!ParseBody(data, message.greet, "greet")) return {};
            break;
        case Code::Goodbye:
            break;  // its body is not read
        default:
            // Returning before the lock keeps frequent pings from contending with threads that
            // read or change the agreement.
            return {};  // pings and the rest: nothing to decide, nothing to lock
    }
    Decision decision;
    {
        CLock lock(&m_lock);
        decision = Decide(m_agreement, message, m_maximum_version, now);
        // Must happen under the same lock as the decision; otherwise two updates could publish in
        // the wrong order and leave the atomics behind the record.
        Publish();
    }
    Report(decision);
    return decision.reply;
}

bool LinkGreeting::ParseBody(TopStream& data, VondSerializeRoot& body, const char* name) {
    try {
        // A body that ends early throws; catching it here drops that one message instead of ending
        // the receive loop.
        body.ParseBinaryStream(data);
        return true;
    } catch (const std::exception&) {
        m_trace.Trace(TraceHelper::kLinkTraceId, kErrorLevel, TraceHelper::kEchoConsole,
                      "%s: Received incomplete %s package.", kFunction, name);
        return false;
    }
}

// Uses just the decision's own copies, so it needs no lock while tracing.
void LinkGreeting::Report(const Decision& decision) {
    if (decision.reply.result == kResultWrongInstrument)
        m_trace.Trace(TraceHelper::kLinkTraceId, kErrorLevel, TraceHelper::kEchoConsole,
                      "%s: faulty tcp session, wrong instrument", kFunction);
    else if (decision.reply.result == kResultSessionMismatch)
        m_trace.Trace(TraceHelper::kLinkTraceId, kErrorLevel, TraceHelper::kEchoConsole,
                      "%s: faulty tcp session, invalid session id", kFunction);
    if (!decision.clamped) return;
    const OrvProtocol::MonitorTimeout& offered = decision.offered;
    const OrvProtocol::MonitorTimeout used = decision.used;
    m_trace.Trace(TraceHelper::kLinkTraceId, kNoticeLevel, TraceHelper::kEchoConsole,
                  "%s, 0x%08x, Offered time-outs out of range (local %u remote %u lost %u), using local %u remote %u "
                  "lost %u",
                  kFunction, m_address, offered.local, offered.remote, offered.lost, used.local, used.remote, used.lost);
}

void LinkGreeting::Publish() {
    const Agreement& a = m_agreement;
    m_version.store(a.version);
    m_negotiated_remote.store(a.negotiated.remote);
    // Until both negotiated intervals are non-zero, the configured ones set the bound: the
    // defaults give 30000 + 2000 = 32000 ms. If pings are off there too, or the sum exceeds
    // kMaxTimeoutMs, kDefaultWriteBoundMs applies.
    const OrvProtocol::MonitorTimeout& t =
        a.negotiated.remote != 0 && a.negotiated.local != 0 ? a.negotiated : a.configured;
    const uint32_t bound = t.remote != 0 && t.local != 0 ? t.remote + t.lost : 0;
    m_write_bound.store(bound == 0 || bound > kMaxTimeoutMs ? kDefaultWriteBoundMs : bound);
}

void LinkGreeting::BuildMessage(uint8_t code, TopStream& stream) const {
    namespace Code = OrvProtocol::MonitorCode;
    const bool hasBody = code == Code::WhoAreYou || code == Code::Goodbye || code == Code::Negotiate ||
                         code == Code::Agree || code == Code::Greet;
    if (!hasBody) {
        // The ping, sent from the timer thread, which must not wait for the lock.
        OrvProtocol::BuildControlMessage(stream, code, nullptr);
        return;
    }
    OrvProtocol::MonitoredNegotiate negotiate;
    OrvProtocol::MonitoredAgree agree;
    OrvProtocol::MonitoredGreet greet;
    // Held until the message is written, since body may point straight into m_agreement.
    CLock lock(&m_lock);
    const Agreement& a = m_agreement;
    const VondSerializeRoot* body = &a.identity;  // WhoAreYou and Goodbye
    if (code == Code::Negotiate) {
        negotiate.timeouts = a.configured;
        negotiate.version = a.version;
        body = &negotiate;
    } else if (code == Code::Agree) {
        agree.timeouts = a.negotiated;
        agree.token = a.token;
        body = &agree;
    } else if (code == Code::Greet) {
        greet.token = a.token;
        body = &greet;
    }
    OrvProtocol::BuildControlMessage(stream, code, body);
}

// Before the handshake this moves the write bound at once: remote 6000 and lost 1000 give 7000 ms.
// Agreed time-outs stay in force until the next Negotiate or Agree.
void LinkGreeting::SetTimeouts(uint32_t local, uint32_t remote, uint32_t lost) {
    CLock lock(&m_lock);
    m_agreement.configured.local = local;
    m_agreement.configured.remote = remote;
    m_agreement.configured.lost = lost;
    Publish();
}

// A sessionId of 0 switches off the whole check in Decide, the name included.
void LinkGreeting::SetExpectedPeer(const std::string& name, uint32_t sessionId) {
    if (m_answering) return;
    CLock lock(&m_lock);
    m_agreement.identity.name = name;
    m_agreement.identity.sessionId = sessionId;
}

void LinkGreeting::SetServerInfo(const std::string& text, uint16_t value) {
    if (!m_answering) return;
    CLock lock(&m_lock);
    m_agreement.identity.serverInfoText = text;
    m_agreement.identity.serverInfoValue = value;
}

void LinkGreeting::SetOwnIdentity(const std::string& name, uint32_t sessionId) {
    if (!m_answering) return;
    CLock lock(&m_lock);
    m_agreement.identity.name = name;
    m_agreement.identity.sessionId = sessionId;
}

// On the calling side this returns the expected identity until a WhoAreYou has been accepted, then
// the peer's own; on the answering side, this end's.
void LinkGreeting::GetPeerIdentity(std::string& name, uint32_t& sessionId) const {
    CLock lock(&m_lock);
    name = m_agreement.identity.name;
    sessionId = m_agreement.identity.sessionId;
}

void LinkGreeting::GetServerInfo(std::string& text, uint16_t& value) const {
    // One lock covers both copies, so text and value come from the same record.
    CLock lock(&m_lock);
    text = m_agreement.identity.serverInfoText;
    value = m_agreement.identity.serverInfoValue;
}

OrvProtocol::MonitorTimeout LinkGreeting::GetNegotiated() const {
    CLock lock(&m_lock);
    return m_agreement.negotiated;
}

}  // namespace OrvStack
