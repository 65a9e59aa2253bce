/*
 * Drives one TCP connection through the C interface against a simulator process: create, activate,
 * one request, disconnect.
 */
#include "IntegrationSupport.h"

using namespace itest;

namespace {

class Session : public ::testing::Test {
protected:
    // The recorder is shared by all tests, so it is emptied before each one.
    void SetUp() override { Recorder::Get().Reset(); }
};

}  // namespace

TEST_F(Session, TcpConnectRequestDisconnect) {
    Sim sim({"--address-base", "40"});
    REQUIRE_SIM(sim);
    uint32_t handle = 0;
    ASSERT_EQ(OrvCreateLinkTcp(sim.Host(), sim.TcpPort(), OnEvent, OnState, &handle, 9000), ORV_RESULT_OK);
    ASSERT_NE(handle, 0u);
    uint16_t address = 0;
    ASSERT_EQ(OrvActivateLink(handle, 5000, &address), ORV_RESULT_OK);
    EXPECT_EQ(address, 40);
    Response r = Request(handle, 1, FiMessage(7, 1, 3, 2, {1, 2, 3}));
    EXPECT_EQ(r.code, ORV_RESULT_OK);
    // Eight header bytes plus the three body bytes make 11, so index 10 is the last body byte.
    ASSERT_EQ(r.length, 11u);
    EXPECT_EQ(r.bytes[0], 7);
    EXPECT_EQ(r.bytes[1], 2);
    EXPECT_EQ(r.bytes[10], 3);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_OK);
    EXPECT_EQ(OrvDisconnectLink(handle), ORV_RESULT_UNKNOWN_HANDLE);
}
