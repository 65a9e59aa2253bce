// Argument checks, handles and result codes of the exported functions.
#include "IntegrationSupport.h"

#include "platform/Socket.h"
#include "support/LocalNames.h"

using namespace itest;

namespace {

// Calls the exported functions with bad arguments, unknown handles and links that never come up,
// and checks both the result code and what happens to the output arguments. No test needs a
// server. The fixture clears the shared Recorder before each test and afterwards disconnects the
// handles the test has stored. Output variables start with odd values such as 9 or 99, so that a
// cleared one can be told from one left alone.
const OrvChar16 kCom3[] = {'C', 'O', 'M', '3', 0};

class Api : public ::testing::Test {
protected:
    void SetUp() override { Recorder::Get().Reset(); }
    void TearDown() override {
        // The result is ignored, so a handle that is already gone does no harm here.
        for (uint32_t h : m_handles) OrvDisconnectLink(h);
    }
    // A TCP connection that is created but never activated.
    uint32_t Created(const char* port = "1") {
        // Has to start at 0, because the create functions leave a variable that holds a live
        // handle as it is. Nothing contacts the port, since the link is not activated.
        uint32_t h = 0;
        EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", port, OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
        m_handles.push_back(h);
        return h;
    }
    // Handles that TearDown disconnects. A test that disconnects one itself clears the list, since
    // a later connection may get the same value.
    std::vector<uint32_t> m_handles;
};

}  // namespace

TEST_F(Api, NullPointersAreRefusedBeforeAnythingElse) {
    uint32_t h = 0;
    uint16_t a = 7;
    uint32_t n = 99;
    uint8_t buffer[16] = {};
    const uint8_t request[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(OrvCreateLinkTcp(nullptr, "1", nullptr, nullptr, &h, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", nullptr, nullptr, nullptr, &h, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", "1", nullptr, nullptr, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkUdp(nullptr, "1", nullptr, nullptr, &h, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkUdp("127.0.0.1", "1", nullptr, nullptr, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkCirronet(nullptr, 0, 0, nullptr, nullptr, &h, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvCreateLinkCirronet(kCom3, 0, 0, nullptr, nullptr, nullptr, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    // Handle 1 is not registered, yet the answer is the null argument, so the pointers are checked
    // before the handle is looked up.
    EXPECT_EQ(OrvActivateLink(1, 0, nullptr), ORV_RESULT_NULL_ARGUMENT);
    // The port is a valid one in these calls, so that the null pointer is the only thing to
    // refuse.
    EXPECT_EQ(OrvConnectLinkEx(nullptr, "5555", 0, nullptr, nullptr, &h, &a, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkEx("127.0.0.1", nullptr, 0, nullptr, nullptr, &h, &a, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkEx("127.0.0.1", "5555", 0, nullptr, nullptr, nullptr, &a, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkEx("127.0.0.1", "5555", 0, nullptr, nullptr, &h, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLink("127.0.0.1", "5555", 0, nullptr, nullptr, &h, nullptr), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkUdp("127.0.0.1", "1", 0, nullptr, nullptr, &h, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkCirronet(nullptr, 0, 0, 0, nullptr, nullptr, &h, &a, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(OrvConnectLinkCirronet(kCom3, 0, 0, 0, nullptr, nullptr, &h, nullptr, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    // None of the refused calls may have stored a handle.
    EXPECT_EQ(h, 0u);
    // Switching checks its texts before the handle (1 is no handle at all).
    EXPECT_EQ(SwitchLinkToTcp(1, nullptr, "1", 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(SwitchLinkToTcp(1, "127.0.0.1", nullptr, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(SwitchLinkToUdp(1, nullptr, "1", 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(SwitchLinkToUdp(1, "127.0.0.1", nullptr, 0, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(SwitchLinkToCirronet(1, nullptr, 0, 0, 0, 0, 0), ORV_RESULT_NULL_ARGUMENT);

    // OrvSendRequest clears the length it can reach.
    EXPECT_EQ(OrvSendRequest(1, 0, 8, nullptr, &n, buffer, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OrvSendRequest(1, 0, 8, request, nullptr, buffer, 0), ORV_RESULT_NULL_ARGUMENT);
    n = 99;
    EXPECT_EQ(OrvSendRequest(1, 0, 8, request, &n, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OrvSendEvent(1, 0, 8, nullptr, 0), ORV_RESULT_NULL_ARGUMENT);
}

TEST_F(Api, EveryFunctionTakingAHandleAnswersThreeForAnUnknownOne) {
    // Gives a value that was a real handle and no longer is. Together with 0, which no successful
    // create returns, it covers both kinds of unknown handle.
    const uint32_t stale = Created();
    ASSERT_EQ(OrvDisconnectLink(stale), ORV_RESULT_OK);
    m_handles.clear();
    for (uint32_t h : {0u, stale}) {
        SCOPED_TRACE(h);
        uint16_t a = 9;
        uint32_t n = 99;
        std::vector<uint8_t> buffer(ORV_RESPONSE_BUFFER_SIZE);
        char text[8];
        uint16_t value = 0;
        const std::vector<uint8_t> request = FiMessage(1, 1, 1, 1);
        EXPECT_EQ(OrvActivateLink(h, 0, &a), ORV_RESULT_UNKNOWN_HANDLE);
        // The address is cleared on failure too, so a caller does not go on with an old one.
        EXPECT_EQ(a, 0);
        EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(OrvDeleteConnection(h, 5), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(OrvSendRequest(h, 1, 8, request.data(), &n, buffer.data(), 0), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(OrvSendEvent(h, 1, 8, request.data(), 0), ORV_RESULT_UNKNOWN_HANDLE);
        // The length is set again because the failed request above has cleared it; for this call
        // it goes in as the size of the text buffer.
        n = sizeof text;
        EXPECT_EQ(OrvGetServerProtocolInfo(h, text, &n, &value), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(SwitchLinkToTcp(h, "127.0.0.1", "1", 0, 9000), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(SwitchLinkToUdp(h, "127.0.0.1", "1", 0, 9000), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(SwitchLinkToCirronet(h, kCom3, 1, 0, 0, 9000, 0), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(SetRawCallbacks(h, OnReceived, OnSent), ORV_RESULT_UNKNOWN_HANDLE);
        EXPECT_EQ(SetClientTraceCallbacks(h, OnFilter, OnTrace), ORV_RESULT_UNKNOWN_HANDLE);
    }
}

TEST_F(Api, CreateKeepsALiveHandleAndReplacesAStaleOne) {
    uint32_t h = Created();
    const uint32_t live = h;
    // Live: nothing changes, whatever the arguments.
    EXPECT_EQ(OrvCreateLinkUdp("10.0.0.1", "2", nullptr, nullptr, &h, 0), ORV_RESULT_OK);
    EXPECT_EQ(h, live);
    EXPECT_EQ(OrvCreateLinkCirronet(kCom3, 1, 0, nullptr, nullptr, &h, 0, 0), ORV_RESULT_OK);
    EXPECT_EQ(h, live);

    // Stale: a new connection under a new handle.
    ASSERT_EQ(OrvDisconnectLink(live), ORV_RESULT_OK);
    m_handles.clear();
    // h still holds the disconnected handle. Because that is no longer registered, create makes a
    // connection and overwrites the variable.
    EXPECT_EQ(OrvCreateLinkTcp("127.0.0.1", "1", nullptr, nullptr, &h, 0), ORV_RESULT_OK);
    m_handles.push_back(h);
    EXPECT_NE(h, 0u);  // may equal the old value: handles come from addresses
    // Since the new value may equal the old one, only a call that needs a registered handle proves
    // that the connection exists.
    EXPECT_EQ(OrvSetupConnection(h, 5, nullptr), ORV_RESULT_OK);
}

TEST_F(Api, RadioNetworkNumbersAndTheMissingRadioLink) {
    struct Case {
        uint8_t network;
        int32_t create;
    } cases[] = {{0, ORV_RESULT_OK},
                 {63, ORV_RESULT_OK},
                 {255, ORV_RESULT_OK},
                 {64, ORV_RESULT_OUT_OF_RANGE},
                 {254, ORV_RESULT_OUT_OF_RANGE},
                 {128, ORV_RESULT_OUT_OF_RANGE}};
    for (const Case& c : cases) {
        uint32_t h = 0;
        // The unary plus prints the network as a number; a uint8_t would come out as a character.
        EXPECT_EQ(OrvCreateLinkCirronet(kCom3, c.network, 0x12, OnEvent, OnState, &h, 9000, 7), c.create) << +c.network;
        if (c.create != ORV_RESULT_OK) {
            EXPECT_EQ(h, 0u);
            continue;
        }
        m_handles.push_back(h);
    }
    uint32_t h = 0;
    uint16_t a = 5;
    EXPECT_EQ(OrvConnectLinkCirronet(kCom3, 64, 0, 0, nullptr, nullptr, &h, &a, 0, 0), ORV_RESULT_OUT_OF_RANGE);
    // Not active: switching only records the transport; building it then fails.
    ASSERT_EQ(OrvCreateLinkCirronet(kCom3, 3, 0, OnEvent, OnState, &h, 9000, 0), ORV_RESULT_OK);
    m_handles.push_back(h);
    EXPECT_EQ(OrvSetupConnection(h, 5, nullptr), ORV_RESULT_OK);
    EXPECT_EQ(SwitchLinkToCirronet(h, kCom3, 64, 0, 0, 9000, 0), ORV_RESULT_OK);
    // The same network number that create refuses as out of range comes back as an internal error
    // here, because it is only looked at when activation builds the transport.
    EXPECT_EQ(OrvActivateLink(h, 100, &a), ORV_RESULT_INTERNAL);
    EXPECT_EQ(a, 0);
    // No radio answers: no address comes, and the handle goes.
    h = 0;
    // h was set to 0 for this: with the previous handle still in it, create would keep that
    // connection. The new handle is not stored for TearDown, since the failed activation removes
    // it.
    ASSERT_EQ(OrvCreateLinkCirronet(kCom3, 3, 0, OnEvent, OnState, &h, 9000, 0), ORV_RESULT_OK);
    EXPECT_EQ(OrvActivateLink(h, 100, &a), ORV_RESULT_LINK_DOWN);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(OrvSetupConnection(h, 5, nullptr), ORV_RESULT_UNKNOWN_HANDLE);
}

TEST_F(Api, ConnectChoosesTheTransportByThePortTextAlone) {
    // Near misses of 5555 and 6555. "05555" is the same number as 5555 and is still refused, so
    // the text is compared as a whole and not parsed.
    for (const char* port : {"5556", "05555", "5555 ", " 6555", "6555x", ""}) {
        uint32_t h = 12345;
        uint16_t a = 9;
        EXPECT_EQ(OrvConnectLinkEx("127.0.0.1", port, 0, nullptr, nullptr, &h, &a, 9000), ORV_RESULT_UNKNOWN_PORT)
            << '"' << port << '"';
        // An unknown port leaves the handle variable untouched, while the address is cleared.
        EXPECT_EQ(h, 12345u);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(OrvConnectLink("127.0.0.1", port, 0, nullptr, nullptr, &h, &a), ORV_RESULT_UNKNOWN_PORT);
    }
}

TEST_F(Api, CreatedButNotActivated) {
    const uint32_t h = Created();
    std::vector<uint8_t> buffer(ORV_RESPONSE_BUFFER_SIZE);
    const std::vector<uint8_t> request = FiMessage(1, 1, 1, 1);
    uint32_t n = 99;
    // The handle is known, so the answer is about the link and not about the handle.
    EXPECT_EQ(OrvSendRequest(h, 1, 8, request.data(), &n, buffer.data(), 0), ORV_RESULT_LINK_DOWN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OrvSendEvent(h, 1, 8, request.data(), 0), ORV_RESULT_LINK_DOWN);

    char text[8] = "xxxxxxx";
    uint16_t value = 7;
    n = sizeof text;
    EXPECT_EQ(OrvGetServerProtocolInfo(h, text, &n, &value), ORV_RESULT_NO_RESPONSE);
    EXPECT_EQ(n, 0u);
    n = sizeof text;
    // Null text and null length are both accepted here: without a link the call reports no
    // response either way, and clears the length if there is one.
    EXPECT_EQ(OrvGetServerProtocolInfo(h, nullptr, &n, &value), ORV_RESULT_NO_RESPONSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OrvGetServerProtocolInfo(h, text, nullptr, &value), ORV_RESULT_NO_RESPONSE);

    // Address 0 is refused. A second setup of address 5 succeeds, also with a null callback, and
    // so does deleting address 6, which was never set up.
    EXPECT_EQ(OrvSetupConnection(h, 0, OnDeviceEvent), ORV_RESULT_INTERNAL);
    EXPECT_EQ(OrvSetupConnection(h, 5, OnDeviceEvent), ORV_RESULT_OK);
    EXPECT_EQ(OrvSetupConnection(h, 5, nullptr), ORV_RESULT_OK);
    EXPECT_EQ(OrvDeleteConnection(h, 5), ORV_RESULT_OK);
    EXPECT_EQ(OrvDeleteConnection(h, 6), ORV_RESULT_OK);
    // Either callback of a pair may be null.
    EXPECT_EQ(SetRawCallbacks(h, OnReceived, nullptr), ORV_RESULT_OK);
    EXPECT_EQ(SetClientTraceCallbacks(h, nullptr, OnTrace), ORV_RESULT_OK);
}

TEST_F(Api, ActivationThatGetsNoAddressRemovesTheHandle) {
    // A port where nothing listens: the link keeps trying, no address comes.
    platform::socketStartup();
    const platform::SocketHandle s =
        platform::createSocket(platform::AddressFamily::IPv4, platform::SocketType::Stream);
    // Port 0 lets the system choose a free port on 127.0.0.1. The socket is bound but never
    // listens, so connections fail, and it stays open until the activation is over so that no
    // other program can take the port.
    platform::bindSocket(s, platform::SocketAddress::ipv4(0x7F000001, 0));
    const std::string port = std::to_string(platform::localPort(s));
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkTcp("127.0.0.1", port.c_str(), OnEvent, OnState, &h, 9000), ORV_RESULT_OK);
    uint16_t a = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OrvActivateLink(h, 200, &a), ORV_RESULT_LINK_DOWN);
    // Activation must use up its 200 ms instead of giving up at the first refused connection. The
    // limit of 190 allows for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(a, 0);
    // The handle is already gone, which is why it was not stored for TearDown.
    EXPECT_EQ(OrvDisconnectLink(h), ORV_RESULT_UNKNOWN_HANDLE);
    platform::closeSocket(s);
    platform::socketCleanup();
    // A link that never came up must not have reported any state to the callback.
    EXPECT_TRUE(Recorder::Get().With([] { return Recorder::Get().states.empty(); }));
}

TEST_F(Api, AnAddressThatDoesNotResolveFailsAtActivation) {
    uint32_t h = 0;
    ASSERT_EQ(OrvCreateLinkTcp(testsupport::UnresolvableHost().c_str(), "5555", nullptr, nullptr, &h, 9000), ORV_RESULT_OK);
    m_handles.push_back(h);
    uint16_t a = 0;
    EXPECT_EQ(OrvActivateLink(h, 100, &a), ORV_RESULT_INTERNAL);
    // Still registered: it can be switched to something that works.
    EXPECT_EQ(SwitchLinkToUdp(h, "127.0.0.1", "1", 0, 0), ORV_RESULT_OK);
}
