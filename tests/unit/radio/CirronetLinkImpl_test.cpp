// The radio link layer: its parameters, the machine-wide connection index, the shared link
// registry, and the client side against an answering radio link over an in-memory pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeRadio.h"
#include "process/ChildProcess.h"
#include "platform/Console.h"
#include "platform/Process.h"
#include "radio/CirronetLink.h"
#include "radio/CirronetLinkImpl.h"
#include "radio/SharedLinkRegistry.h"
#include "routing/IForwardNetworkNode.h"
#include "support/RecordingTraceHandler.h"
#include "support/Eventually.h"

using OrvStack::CirronetLink;
using OrvStack::CirronetLinkImpl;
using OrvStack::SharedLinkRegistry;
using radiotest::FakeRadio;
using radiotest::FakeRadioState;

namespace {

// A port name no other test process uses, so the machine-wide indexes start free.
std::u16string PortName(const char* tag) {
    // The tag keeps the tests of one process apart, and the process id keeps test processes that
    // run at the same time apart.
    const std::string text = std::string("TESTCOM-") + tag + "-" + std::to_string(platform::processId());
    return std::u16string(text.begin(), text.end());
}

// Copies unit by unit, which is enough for the ASCII names made here; surrogate pairs would not be
// joined where wchar_t is wider than 16 bits.
std::wstring Wide(const std::u16string& s) {
    return std::wstring(s.begin(), s.end());
}

// The constructor claims the index on the port, so a test can read GetIndex without Activate;
// destroying the object gives the index back.
std::unique_ptr<CirronetLinkImpl> MakeImpl(const std::u16string& port, OrvStack::HandleTraceCallback* trace = nullptr,
                                           uint8_t network = 5, uint32_t linkTimeMs = 9000) {
    return std::make_unique<CirronetLinkImpl>(trace, port.c_str(), network, 0, nullptr, linkTimeMs, 1, 0, nullptr, 0);
}

// Plays both roles a user has towards a link and counts the ready and failed calls, so that a test
// can sleep until a count is reached.
struct Callbacks : OrvStack::LinkCallback, OrvStack::IForwardNetworkNode {
    void LinkReady(OrvStack::NetworkQueuePtr, uint8_t) override { Count(ready); }
    void LinkFailed(OrvStack::NetworkQueuePtr, uint8_t) override { Count(failed); }
    void Attach() override {}
    void Detach() override {}
    void Forward(OrvStack::NetworkQueuePtr, TopStreamPtr, uint32_t) override {}
    // Waits until the condition on the counts holds; false on time-out.
    template <class Pred>
    bool WaitUntil(Pred pred, int ms = 3000) {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate runs with m_lock held, once before sleeping and again after each wake-up,
        // so a call that came before the wait is seen too.
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    // Atomic because tests also read the counts without m_lock, as the handshake test does with
    // the answering side's ready count.
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};

private:
    void Count(std::atomic<int>& counter) {
        {
            // The lock is needed although the counter is atomic: without it the increment and its
            // notify could fall between a waiter's check of the predicate and its sleep, and the
            // waiter would sleep on to its time-out.
            std::lock_guard<std::mutex> g(m_lock);
            ++counter;
        }
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// Registry tests build links over in-memory radios; the factory counts the opens.
struct RegistryFixture {
    // The factory captures this fixture by pointer and is handed to an object that outlives it, so
    // the destructor has to take it out again. Two such fixtures must not overlap, as the later
    // one replaces the factory of the earlier.
    RegistryFixture() {
        SharedLinkRegistry::Instance().SetManagerFactory(
            [this](const std::wstring&, uint8_t, uint8_t, const char** errorText,
                   const OrvStack::RadioOpening&) -> std::unique_ptr<OrvStack::IRadioManager> {
                // Counted before the failure branch, so a refused open counts as well: one failure
                // and one success give 2.
                ++opens;
                if (failOpen) {
                    if (errorText) *errorText = "Failed to open device path: File not found.";
                    return nullptr;
                }
                // The radio shares its state with the fixture, so a test can still read
                // state->destroyed once the radio itself is gone.
                return std::make_unique<FakeRadio>(state);
            });
    }
    ~RegistryFixture() {
        SharedLinkRegistry::Instance().Clear();
        SharedLinkRegistry::Instance().SetManagerFactory({});
    }
    // Acts as one user of the port: index tells the users apart and must be given again to
    // ReleaseSharedLink. Each call passes created to be written anew, so check it before the next
    // Get.
    std::shared_ptr<CirronetLink> Get(uint32_t index, Callbacks& user, const std::wstring& port, const char** text,
                                      uint8_t network = 5) {
        return SharedLinkRegistry::Instance().GetSharedLink(index, nullptr, &user, &user, port, 0, network, 1, text, 0,
                                                            &created, nullptr);
    }
    std::shared_ptr<FakeRadioState> state = std::make_shared<FakeRadioState>();
    std::atomic<int> opens{0};
    bool failOpen = false;
    // Expected to be 1 after a Get that made the link and 0 after one that joined an existing
    // link.
    uint8_t created = 0;
};

// For states that announce themselves to nobody (the registry's count).
bool WaitFor(const std::function<bool()>& condition, int ms = 3000) {
    return testsupport::Eventually(static_cast<unsigned>(ms), condition);
}

}  // namespace

// The expected values fit three rules. Below 4000, timeout is a quarter and lost three times that:
// 3999 gives 999 and 2997. From 4000 on, timeout is (time - 2000) / 3 and lost is twice that plus
// 2000: 9000 gives 2333 and 6666. With a non-zero upper half, the lower 16 bits are the timeout
// and the upper ones lost: 0x1388 is 5000 and 0x000A is 10.
TEST(CirronetLinkImplParameters, LinkTimeSplitsIntoTimeoutAndLost) {
    struct Case {
        uint32_t linkTime, timeout, lost;
    };
    const Case cases[] = {{9000, 2333, 6666}, {3000, 750, 2250},      {3999, 999, 2997},
                          {4000, 666, 3332},  {0x000A1388, 5000, 10}, {0, 0, 0}};
    for (const Case& c : cases) {
        // Start at 1, so that the all-zero case fails if the function leaves an output unwritten.
        uint32_t timeout = 1, lost = 1;
        CirronetLinkImpl::SplitLinkTime(c.linkTime, timeout, lost);
        EXPECT_EQ(timeout, c.timeout) << c.linkTime;
        EXPECT_EQ(lost, c.lost) << c.linkTime;
    }
}

TEST(CirronetLinkImplParameters, NetworkNumberAndPortNameAreChecked) {
    const std::u16string port = PortName("net");
    // The values sit on the edges of what is accepted: 0 to 63, and 255 as a special value. Each
    // object is a temporary that dies within its statement, so the loop does not use up the
    // indexes of the port.
    for (uint8_t n : {uint8_t{0}, uint8_t{63}, uint8_t{255}}) EXPECT_NO_THROW(MakeImpl(port, nullptr, n)) << int(n);
    for (uint8_t n : {uint8_t{64}, uint8_t{254}}) {
        try {
            MakeImpl(port, nullptr, n);
            ADD_FAILURE() << int(n);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), CirronetLinkImpl::kNetworkInvalid);
        }
    }
    try {
        // The network number 5 is valid, so only the null port name can be the reason for the
        // exception.
        CirronetLinkImpl impl(nullptr, nullptr, 5, 0, nullptr, 9000, 1, 0, nullptr, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), CirronetLinkImpl::kComportNull);
    }
}

TEST(CirronetLinkImplIndex, UsersOfAPortGetFreeIndexesUpToSeven) {
    const std::u16string port = PortName("idx");
    testsupport::RecordingTraceHandler traces;
    std::vector<std::unique_ptr<CirronetLinkImpl>> users;
    for (int i = 0; i < 7; ++i) {
        users.push_back(MakeImpl(port, &traces));
        EXPECT_EQ(users.back()->GetIndex(), i);
    }
    // Having no index left is no error of construction: the object exists, HasIndex is false and
    // the trace tells why.
    auto eighth = MakeImpl(port, &traces);
    EXPECT_FALSE(eighth->HasIndex());
    EXPECT_TRUE(traces.Contains("Could not initiate shared connection index"));
    users[0].reset();  // frees index 0
    // Indexes 1 to 6 are still held, so the newcomer can only get 0 if the freed index is handed
    // out again.
    EXPECT_EQ(MakeImpl(port)->GetIndex(), 0);
}

// The index another process gets for the port: this program again in the helper mode below.
int IndexInOtherProcess(const std::u16string& port) {
    // The port name is passed on the command line because it contains this process's id; the
    // helper could not build the same name itself. Returns -2 when the helper fails to start or to
    // answer, which differs from the helper's own -1 for no free index.
    std::string error;
    auto child = process::ChildProcess::start(
        platform::wideToUtf8(platform::hostExecutablePath()),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=CirronetLinkImplHelper.DISABLED_Index",
         "--orv-port=" + std::string(port.begin(), port.end())},
        &error);
    if (!child) {
        ADD_FAILURE() << error;
        return -2;
    }
    std::string line;
    // The test framework prints lines of its own around the answer, so lines without the prefix
    // are skipped. The 10 seconds apply to each read, not to the whole loop.
    while (child->readLine(&line, 10000))
        if (line.rfind("index ", 0) == 0) return std::stoi(line.substr(6));
    ADD_FAILURE() << "no index from the helper";
    return -2;
}

// The DISABLED_ prefix keeps this out of normal runs; it runs when the parent passes the flag for
// disabled tests together with the filter.
TEST(CirronetLinkImplHelper, DISABLED_Index) {
    std::string port;
    for (const std::string& arg : testing::internal::GetArgvs())
        if (arg.rfind("--orv-port=", 0) == 0) port = arg.substr(11);
    auto impl = MakeImpl(std::u16string(port.begin(), port.end()));
    std::cout << "index " << (impl->HasIndex() ? int(impl->GetIndex()) : -1) << std::endl;
}

TEST(CirronetLinkImplIndex, IndexesAreUniqueAcrossProcesses) {
    const std::u16string port = PortName("proc");
    auto first = MakeImpl(port);
    auto second = MakeImpl(port);
    ASSERT_EQ(first->GetIndex(), 0);
    ASSERT_EQ(second->GetIndex(), 1);
    // Indexes 0 and 1 are held here, so 2 is the lowest one free for the helper. After first goes,
    // 0 is free again although 1 is still taken.
    EXPECT_EQ(IndexInOtherProcess(port), 2);
    first.reset();
    EXPECT_EQ(IndexInOtherProcess(port), 0);
}

TEST(CirronetLinkImplIndex, PortSpellingsOfOnePortShareTheirNames) {
    std::u16string lower = PortName("case");
    for (auto& c : lower) c = static_cast<char16_t>(std::tolower(c));
    const std::u16string upper = PortName("CASE");
    auto a = MakeImpl(upper);
    auto b = MakeImpl(lower);
    // The literal is the Windows device prefix, a port spelling that must lead to the same names.
    // The indexes 0, 1 and 2 prove it: spellings treated as different ports would each get index
    // 0.
    auto c = MakeImpl(u"\\\\.\\" + upper);
    EXPECT_EQ(a->GetIndex(), 0);
    EXPECT_EQ(b->GetIndex(), 1);
    EXPECT_EQ(c->GetIndex(), 2);
    EXPECT_EQ(a->NameFor(0), b->NameFor(0));
    EXPECT_EQ(a->NameFor(0), c->NameFor(0));
    EXPECT_EQ(a->GetObjectName().rfind("Global\\CirronetLink-TESTCOM-CASE-", 0), 0u);
}

TEST(SharedLinkRegistryTest, UsersAttachAndTheLastToLeaveClosesTheRadio) {
    RegistryFixture f;
    Callbacks first, second;
    const char* text = nullptr;
    const std::wstring port = Wide(PortName("reg"));
    auto link = f.Get(0, first, port, &text);
    ASSERT_TRUE(link);
    EXPECT_EQ(f.created, 1);
    std::wstring other = port;
    for (auto& c : other) c = static_cast<wchar_t>(std::towlower(c));
    // The link stays the one opened for network 5: the second user's network 9 neither opens
    // another radio nor refuses the user.
    auto same = f.Get(1, second, other, &text, 9);  // another spelling, another network
    EXPECT_EQ(same, link);
    EXPECT_EQ(f.created, 0);
    EXPECT_STREQ(text, SharedLinkRegistry::kAttaching);
    EXPECT_EQ(f.opens.load(), 1);
    EXPECT_EQ(link->ForwardCount(), 2u);
    // The test's own references go first, so that they cannot keep the radio alive when the last
    // user is released below.
    link.reset();
    same.reset();
    // Returns 0 while another user remains and 1 when this release closed the link. The second
    // release uses the other spelling, which must find the same record.
    EXPECT_EQ(SharedLinkRegistry::Instance().ReleaseSharedLink(0, port), 0u);
    EXPECT_FALSE(f.state->destroyed.load());
    EXPECT_EQ(SharedLinkRegistry::Instance().ReleaseSharedLink(1, other), 1u);
    EXPECT_TRUE(f.state->destroyed.load());
    EXPECT_EQ(SharedLinkRegistry::Instance().Count(), 0u);
}

TEST(SharedLinkRegistryTest, FailedOpenLeavesNoRecordAndTheNextUserTriesAgain) {
    RegistryFixture f;
    f.failOpen = true;
    Callbacks user;
    const char* text = nullptr;
    const std::wstring port = Wide(PortName("fail"));
    EXPECT_FALSE(f.Get(0, user, port, &text));
    EXPECT_STREQ(text, "Failed to open device path: File not found.");
    EXPECT_EQ(SharedLinkRegistry::Instance().Count(), 0u);
    f.failOpen = false;
    // The same user index and port work again because the failed attempt left nothing behind; a
    // kept record would show as an opens count other than 2.
    EXPECT_TRUE(f.Get(0, user, port, &text));
    EXPECT_EQ(f.opens.load(), 2);
}

TEST(SharedLinkRegistryTest, TraceReplicatorAnswersWithTheOrOfItsHandlers) {
    OrvStack::CirTraceReplicator replicator;
    testsupport::RecordingTraceHandler no, yes;
    no.SetEnabledAnswer(0);
    yes.SetEnabledAnswer(1);
    const uint32_t level = 1;
    const uint16_t code = 1003;
    // With no handler registered the answer is 0, so the 1 below comes from the handlers.
    EXPECT_EQ(replicator.TraceEnabled(&level, &code, 0), 0u);
    replicator.Register(0, &no, true);
    replicator.Register(1, &yes, true);
    EXPECT_EQ(replicator.TraceEnabled(&level, &code, 0), 1u);
}

TEST(SharedLinkRegistryTest, SettingsFollowTheNetworkNumber) {
    // 255 selects the global mode and is not used as a hopping pattern, which becomes 0; an
    // ordinary number such as 5 is itself the pattern.
    const auto global = OrvStack::MakeRadioSettings(255, 3);
    EXPECT_EQ(global.hoppingPattern, 0);
    EXPECT_EQ(global.globalNetworkMode, 1);
    const auto five = OrvStack::MakeRadioSettings(5, 3);
    EXPECT_EQ(five.hoppingPattern, 5);
    EXPECT_EQ(five.globalNetworkMode, 0);
    EXPECT_EQ(five.lockoutKey, 3);
}

// The client side end to end: an answering radio link (side 2) at the far end of an
// in-memory pipe stands for the instrument's radio.
struct RadioPair {
    // Each state points to the other as its peer, and both carriers are on before a link starts.
    // Opens through the registry get the near end, while the answering link is built directly on
    // the far end.
    RadioPair() {
        near->peer = far;
        far->peer = near;
        near->carrier = 1;
        far->carrier = 1;
        SharedLinkRegistry::Instance().SetManagerFactory(
            [this](const std::wstring&, uint8_t, uint8_t, const char**,
                   const OrvStack::RadioOpening&) -> std::unique_ptr<OrvStack::IRadioManager> {
                return std::make_unique<FakeRadio>(near);
            });
        answering = std::make_unique<CirronetLink>(nullptr, std::make_unique<FakeRadio>(far), &answerer, 2, 0);
        answering->SetOwnIdentity("INSTRUMENT", 77);
        answering->SetTimeouts(1000, 1000, 1000);
        answering->Activate();
    }
    ~RadioPair() {
        // The answering link goes first, while its callback object and both pipe ends still exist;
        // the peers are cut only after the registry was cleared.
        answering.reset();
        SharedLinkRegistry::Instance().Clear();
        SharedLinkRegistry::Instance().SetManagerFactory({});
        // The two ends hold each other.
        near->peer.reset();
        far->peer.reset();
    }
    std::shared_ptr<FakeRadioState> near = std::make_shared<FakeRadioState>();
    std::shared_ptr<FakeRadioState> far = std::make_shared<FakeRadioState>();
    Callbacks answerer;
    std::unique_ptr<CirronetLink> answering;
};

TEST(CirronetLinkImplClientSide, HandshakeSecondUserAndCarrierLoss) {
    RadioPair pair;
    const std::u16string port = PortName("e2e");
    Callbacks client1, client2;
    auto first = MakeImpl(port);
    // Set before Activate, so that the first LinkReady cannot arrive without a receiver.
    first->SetLinkCallback(&client1);
    first->Activate();
    ASSERT_TRUE(client1.WaitUntil([&] { return client1.ready.load() == 1; }));
    EXPECT_TRUE(first->IsLinkUp());

    auto second = MakeImpl(port);
    second->SetLinkCallback(&client2);
    second->Activate();
    // Up without a handshake of its own: the far end saw one greeting only.
    ASSERT_TRUE(client2.WaitUntil([&] { return client2.ready.load() == 1; }));
    EXPECT_EQ(pair.answerer.ready.load(), 1);

    auto shared = first->GetSharedLinkForTesting();
    ASSERT_TRUE(shared);
    pair.near->carrier = 0;
    // At least one, since the test does not rule out repeated failure reports. Both users must
    // hear of the loss, as they share one link.
    ASSERT_TRUE(client1.WaitUntil([&] { return client1.failed.load() >= 1; }));
    ASSERT_TRUE(client2.WaitUntil([&] { return client2.failed.load() >= 1; }));
    EXPECT_EQ(shared->GetResult(), CirronetLink::kResultPingLost);
    // Released before the users leave, so that this reference does not outlast their shared link.
    shared.reset();

    first->Deactivate();
    second->Deactivate();
    EXPECT_FALSE(first->IsActive());
    EXPECT_EQ(SharedLinkRegistry::Instance().Count(), 0u);
}

TEST(CirronetLinkImplClientSide, DeactivateEndsTheWaitForTheCarrier) {
    RadioPair pair;
    // Without a carrier the client cannot get past its wait, which is the state the test needs.
    pair.near->carrier = 0;
    testsupport::RecordingTraceHandler traces;
    auto impl = MakeImpl(PortName("nocarrier"), &traces);
    impl->Activate();
    // The record in the registry is the sign that activation has got as far as the link; no
    // callback reports this, so the count is polled.
    ASSERT_TRUE(WaitFor([&] { return SharedLinkRegistry::Instance().Count() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    impl->Deactivate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(traces.Contains("Link aborted while waiting for carrier detect."));
    EXPECT_EQ(SharedLinkRegistry::Instance().Count(), 0u);
}
