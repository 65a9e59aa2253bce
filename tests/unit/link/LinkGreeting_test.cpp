#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/LinkGreeting.h"
#include "support/LinkTestSupport.h"
#include "support/RecordingTraceHandler.h"

using namespace OrvStack;
namespace Code = OrvProtocol::MonitorCode;
using Change = LinkGreeting::Change;
using linktest::ShortBody;

namespace {

constexpr uint32_t kNow = 0x00ABCDEF;

TopStream Control(uint8_t code, const VondSerializeRoot* body = nullptr) {
    TopStream s(512);
    OrvProtocol::BuildControlMessage(s, code, body);
    return s;
}

TopStream WhoAreYou(const std::string& name, uint32_t session, uint8_t version = 3) {
    OrvProtocol::MonitoredWhoAreYou who;
    who.name = name;
    who.sessionId = session;
    who.serverInfoText = "info of " + name;
    who.serverInfoValue = 5;
    who.version = version;
    return Control(Code::WhoAreYou, &who);
}

TopStream Negotiate(uint32_t local, uint32_t remote, uint32_t lost, uint8_t version) {
    OrvProtocol::MonitoredNegotiate negotiate;
    negotiate.timeouts = OrvProtocol::MonitorTimeout(local, remote, lost);
    negotiate.version = version;
    return Control(Code::Negotiate, &negotiate);
}

TopStream Agree(uint32_t token, uint32_t local = 9000, uint32_t remote = 7000, uint32_t lost = 2000) {
    OrvProtocol::MonitoredAgree agree;
    agree.timeouts = OrvProtocol::MonitorTimeout(local, remote, lost);
    agree.token = token;
    return Control(Code::Agree, &agree);
}

TopStream Greet(uint32_t token) {
    OrvProtocol::MonitoredGreet greet;
    greet.token = token;
    return Control(Code::Greet, &greet);
}

TopStream WithWrongChecksum(TopStream s) {
    s.GetBuffer()[10] ^= 0x01;
    return s;
}

// The greeting of a calling (or answering) end, with the messages that came before.
struct Fixture {
    testsupport::RecordingTraceHandler trace;
    TraceHelper helper{&trace, "OrvStack::MonitoredLink::"};
    LinkGreeting greeting;

    explicit Fixture(bool answering) : greeting(helper, 0x1000, answering, 255) {}
    LinkGreeting::Reply Feed(TopStream s) { return greeting.Receive(s, kNow); }
    std::string PeerName() {
        std::string name;
        uint32_t session = 0;
        greeting.GetPeerIdentity(name, session);
        return name;
    }
    uint32_t PeerSession() {
        std::string name;
        uint32_t session = 0;
        greeting.GetPeerIdentity(name, session);
        return session;
    }
    // The token, as the Agree this end would answer with carries it.
    uint32_t Token() {
        TopStream s(512);
        greeting.BuildMessage(Code::Agree, s);
        s.SetPos(OrvProtocol::kControlHeaderSize);
        OrvProtocol::MonitoredAgree agree;
        agree.ParseBinaryStream(s);
        return agree.token;
    }
};

}  // namespace

TEST(LinkGreeting, EachControlMessageTellsTheLinkWhatToDo) {
    struct Case {
        const char* what;
        bool answering;
        std::function<void(Fixture&)> before;  // the state the message meets
        std::function<TopStream()> message;
        bool resetCounters;
        Change change;
        uint32_t result;
        uint8_t answer;
        const char* report;                      // a trace line it leaves, or null
        std::function<void(Fixture&)> after;     // what it leaves behind
    };
    const auto expect = [](const char* name, uint32_t session) {
        return [=](Fixture& f) { f.greeting.SetExpectedPeer(name, session); };
    };
    const auto agreed = [](uint32_t token) {
        return [=](Fixture& f) { ASSERT_EQ(f.Feed(Agree(token)).change, Change::Up); };
    };
    const auto none = [](Fixture&) {};
    const Case cases[] = {
        {"first greeting: the identity is learned and time-outs proposed", false, none,
         [] { return WhoAreYou("SIM-A", 7, 3); }, true, Change::None, 0, Code::Negotiate, nullptr,
         [](Fixture& f) {
             EXPECT_EQ(f.PeerName(), "SIM-A");
             EXPECT_EQ(f.PeerSession(), 7u);
             std::string text;
             uint16_t value = 0;
             f.greeting.GetServerInfo(text, value);
             EXPECT_EQ(text, "info of SIM-A");
             EXPECT_EQ(value, 5);
             EXPECT_EQ(f.greeting.Version(), 3);
         }},
        {"the same instrument again", false, expect("SIM-A", 7), [] { return WhoAreYou("SIM-A", 7, 2); }, true,
         Change::None, 0, Code::Negotiate, nullptr, [](Fixture& f) { EXPECT_EQ(f.greeting.Version(), 2); }},
        {"a newer version than ours is not taken", false, none, [] { return WhoAreYou("SIM-A", 7, 9); }, true,
         Change::None, 0, Code::Negotiate, nullptr, [](Fixture& f) { EXPECT_EQ(f.greeting.Version(), 3); }},
        {"another instrument", false, expect("SIM-A", 7), [] { return WhoAreYou("SIM-B", 7); }, false,
         Change::Refused, LinkGreeting::kResultWrongInstrument, 0,
         "OrvStack::MonitoredLink::HandleControlMessage: faulty tcp session, wrong instrument",
         [](Fixture& f) { EXPECT_EQ(f.PeerName(), "SIM-A"); }},
        {"the same instrument rebooted", false, expect("SIM-A", 7), [] { return WhoAreYou("SIM-A", 8); }, false,
         Change::Refused, LinkGreeting::kResultSessionMismatch, 0,
         "OrvStack::MonitoredLink::HandleControlMessage: faulty tcp session, invalid session id",
         [](Fixture& f) { EXPECT_EQ(f.PeerSession(), 7u); }},
        {"the name is looked at before the session", false, expect("SIM-A", 7), [] { return WhoAreYou("SIM-B", 8); },
         false, Change::Refused, LinkGreeting::kResultWrongInstrument, 0, "wrong instrument", none},
        {"an identity once learned must be met again", false,
         [](Fixture& f) { ASSERT_EQ(f.Feed(WhoAreYou("SIM-A", 7)).answer, Code::Negotiate); },
         [] { return WhoAreYou("SIM-B", 9); }, false, Change::Refused, LinkGreeting::kResultWrongInstrument, 0,
         "wrong instrument", none},
        {"a Negotiate settles the values and brings the link up", true,
         [](Fixture& f) { f.greeting.SetOwnIdentity("SIM", 7); }, [] { return Negotiate(9000, 40000, 5000, 3); },
         false, Change::Up, 0, Code::Agree, nullptr,
         [](Fixture& f) {
             const OrvProtocol::MonitorTimeout t = f.greeting.GetNegotiated();
             EXPECT_EQ(t.local, 9000u);
             EXPECT_EQ(t.remote, 30000u);
             EXPECT_EQ(t.lost, 5000u);
             EXPECT_EQ(f.greeting.Version(), 3);
             EXPECT_EQ(f.Token(), kNow ^ 7u);
         }},
        {"an Agree brings the link up with its values and token", false, none,
         [] { return Agree(0x1234, 9000, 7000, 2000); }, false, Change::Up, 0, 0, nullptr,
         [](Fixture& f) {
             EXPECT_EQ(f.greeting.GetNegotiated().remote, 7000u);
             EXPECT_EQ(f.Token(), 0x1234u);
         }},
        {"an Agree on an up link replaces the token", false, agreed(0x1234), [] { return Agree(0x5678); }, false,
         Change::Up, 0, 0, nullptr, [](Fixture& f) { EXPECT_EQ(f.Token(), 0x5678u); }},
        {"a Greet with our token: up again at once", false, agreed(0x1234), [] { return Greet(0x1234); }, false,
         Change::Up, 0, Code::Agree, nullptr, [](Fixture& f) { EXPECT_EQ(f.Token(), 0x1234u); }},
        {"a Greet with another token starts over", false, agreed(0x1234), [] { return Greet(0x9999); }, true,
         Change::None, 0, Code::WhoAreYou, nullptr,
         [](Fixture& f) {
             EXPECT_EQ(f.Token(), 0u);
             EXPECT_EQ(f.greeting.Version(), 0);
         }},
        {"a Greet with token 0 finds no session", false, none, [] { return Greet(0); }, true, Change::None, 0,
         Code::WhoAreYou, nullptr, none},
        {"a Goodbye takes the link down", false, agreed(0x1234), [] { return Control(Code::Goodbye); }, false,
         Change::Down, 0, 0, nullptr, none},
        {"a ping changes nothing", false, agreed(0x1234), [] { return Control(Code::LinkOk); }, false, Change::None,
         0, 0, nullptr, [](Fixture& f) { EXPECT_EQ(f.Token(), 0x1234u); }},
        {"InvalidToken changes nothing", false, none, [] { return Control(Code::InvalidToken); }, false,
         Change::None, 0, 0, nullptr, none},
        {"LinkMissing changes nothing", false, none, [] { return Control(Code::LinkMissing); }, false, Change::None, 0,
         0, nullptr, none},
        {"an unknown code changes nothing", false, none, [] { return Control(0x22); }, false, Change::None, 0, 0,
         nullptr, none},
        {"a wrong checksum: not read at all", false, expect("SIM-A", 7),
         [] { return WithWrongChecksum(WhoAreYou("SIM-B", 7)); }, false, Change::None, 0, 0,
         "Invalid checsum for control message. Probably of type", none},
        {"a WhoAreYou cut short", false, none,
         [] {
             const ShortBody body(0);
             return Control(Code::WhoAreYou, &body);
         },
         false, Change::None, 0, 0, "HandleControlMessage: Received incomplete who are you package.",
         [](Fixture& f) { EXPECT_EQ(f.PeerSession(), 0u); }},
        {"a Negotiate cut short does not bring the link up", true, none,
         [] {
             const ShortBody body(0);
             return Control(Code::Negotiate, &body);
         },
         false, Change::None, 0, 0, "HandleControlMessage: Received incomplete negotiation package.", none},
        {"an Agree cut short keeps the token", false, agreed(0x1234),
         [] {
             const ShortBody body(0);
             return Control(Code::Agree, &body);
         },
         false, Change::None, 0, 0, "HandleControlMessage: Received incomplete agree package.",
         [](Fixture& f) { EXPECT_EQ(f.Token(), 0x1234u); }},
        {"a Greet cut short (its token is optional, a part of it is not)", false, agreed(0x1234),
         [] {
             const ShortBody body(2);
             return Control(Code::Greet, &body);
         },
         false, Change::None, 0, 0, "HandleControlMessage: Received incomplete greet package.", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.answering);
        c.before(f);
        f.trace.Clear();
        const LinkGreeting::Reply reply = f.Feed(c.message());
        EXPECT_EQ(reply.resetCounters, c.resetCounters);
        EXPECT_EQ(reply.change, c.change);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.answer, c.answer);
        if (c.report != nullptr) {
            EXPECT_TRUE(f.trace.Contains(c.report)) << c.report;
        } else {
            EXPECT_EQ(f.trace.Count(), 0u);
        }
        c.after(f);
    }
}

TEST(LinkGreeting, AnswersCarryWhatThisEndOffersAndWhatWasAgreed) {
    Fixture f(true);
    f.greeting.SetOwnIdentity("SIM", 7);
    f.greeting.SetServerInfo("server", 9);
    f.greeting.SetTimeouts(5000, 6000, 1000);
    const auto body = [&](uint8_t code, VondSerializeRoot& out) {
        TopStream s(512);
        f.greeting.BuildMessage(code, s);
        s.SetPos(0);
        OrvProtocol::OrvHeader header;
        header.ParseBinaryStream(s);
        EXPECT_EQ(header.version, code);
        EXPECT_TRUE(OrvProtocol::CheckControlChecksum(header, s));
        s.SetPos(OrvProtocol::kControlHeaderSize);
        out.ParseBinaryStream(s);
    };
    for (const uint8_t code : {Code::WhoAreYou, Code::Goodbye}) {
        OrvProtocol::MonitoredWhoAreYou who;
        body(code, who);
        EXPECT_EQ(static_cast<const std::string&>(who.name), "SIM");
        EXPECT_EQ(who.sessionId, 7u);
        EXPECT_EQ(static_cast<const std::string&>(who.serverInfoText), "server");
        EXPECT_EQ(who.serverInfoValue, 9);
        EXPECT_EQ(who.version, 3);  // the highest we speak
    }
    ASSERT_EQ(f.Feed(Negotiate(4000, 8000, 1500, 2)).answer, Code::Agree);
    OrvProtocol::MonitoredNegotiate negotiate;
    body(Code::Negotiate, negotiate);
    EXPECT_EQ(negotiate.timeouts.local, 5000u);  // what we offer, not what was agreed
    EXPECT_EQ(negotiate.timeouts.remote, 6000u);
    EXPECT_EQ(negotiate.version, 2);
    OrvProtocol::MonitoredAgree agree;
    body(Code::Agree, agree);
    EXPECT_EQ(agree.timeouts.local, 4000u);
    EXPECT_EQ(agree.timeouts.remote, 6000u);
    EXPECT_EQ(agree.timeouts.lost, 1500u);
    EXPECT_EQ(agree.token, kNow ^ 7u);
    OrvProtocol::MonitoredGreet greet;
    body(Code::Greet, greet);
    EXPECT_EQ(greet.token, kNow ^ 7u);
}

TEST(LinkGreeting, WritesWaitTheSilenceLimitInForce) {
    struct Case {
        const char* what;
        uint32_t configuredLocal, configuredRemote, configuredLost;
        bool agreed;
        uint32_t agreedLocal, agreedRemote, agreedLost;
        uint32_t bound;
    };
    const Case cases[] = {
        {"before the handshake: the configured limit", 30000, 20000, 1000, false, 0, 0, 0, 21000},
        {"the agreed limit", 30000, 30000, 2000, true, 100, 300, 200, 500},
        {"no pings agreed: the configured limit", 30000, 20000, 1000, true, 0, 0, 0, 21000},
        {"no pings at all: the default", 0, 0, 0, true, 0, 0, 0, LinkGreeting::kDefaultWriteBoundMs},
        {"a limit beyond the range: the default", 30000, LinkGreeting::kMaxTimeoutMs, 5000, false, 0, 0, 0,
         LinkGreeting::kDefaultWriteBoundMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(false);
        f.greeting.SetTimeouts(c.configuredLocal, c.configuredRemote, c.configuredLost);
        if (c.agreed) f.Feed(Agree(1, c.agreedLocal, c.agreedRemote, c.agreedLost));
        EXPECT_EQ(f.greeting.WriteBoundMs(), c.bound);
    }
}

TEST(LinkGreeting, AGreetIsDueOncePerIntervalLessTheSlackAcrossTheTickWrap) {
    constexpr uint32_t kInterval = 1000, kSlack = LinkGreeting::kGreetSlackMs;
    const uint32_t wrap = 0xFFFFFFF0u;
    const struct {
        uint32_t now, last;
        bool due;
    } cases[] = {
        {5000, 0, true},  // none sent yet
        {5000, 5000, false},
        {5000 + kInterval - kSlack - 1, 5000, false},
        {5000 + kInterval - kSlack, 5000, true},
        {wrap + kInterval, wrap, true},
        {wrap + 100, wrap, false},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkGreeting::GreetDue(c.now, c.last, kInterval), c.due) << c.now;
}
