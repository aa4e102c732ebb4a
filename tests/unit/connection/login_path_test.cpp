// The login machine from stored credentials to service, against the radio,
// an NTP responder and login and link servers on loopback.
#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cloud/net_link.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "cloud_ref.h"
#include "connection/auth.h"
#include "connection/internal/ntp.h"
#include "hal/wifi.h"
#include "host/flash_ctl.h"
#include "host/net_ctl.h"
#include "host/wifi_ctl.h"
#include "login_fixture.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "storage/db.h"
#include "storage/store.h"
#include "flash.h"

namespace login_test {
namespace {

using jyb_test::Json;

TEST_F(LoginTest, StoredCredentialsLeadToServiceWithProgressBroadcastToTheApp) {
    Connection_SetNetcfgState(1);  // the credentials come from a provisioning
    OPP_Manager_SetState(FSM_MGR_Connection);

    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_ROUTER_JOINED, 0);
    EXPECT_EQ(jyb_host_wifi_state().connects, 0u) << "the first pass only looks";

    EXPECT_EQ(pass(), 0);  // join
    jyb_host_wifi_state_t radio = jyb_host_wifi_state();
    EXPECT_TRUE(radio.joined);
    EXPECT_STREQ(radio.ssid, kSsid);
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_ROUTER_JOINED, WIFI_STATUS_ROUTER_JOINED);
    EXPECT_EQ(count("DB_Get_BindState() = 0\r\n"), 1);
    EXPECT_EQ(count("Connection_IsNetcfgState() = 1\r\n"), 1);
    EXPECT_EQ(OPP_Manager_GetGandle()->BroadcastFunc, &NetCfgResultBroadcast);

    // The time comes first: no login before it.
    EXPECT_EQ(pass(), -1);  // open
    EXPECT_EQ(DB_Get_systemState(), SYS_STATE_TIME_ASYN);
    EXPECT_EQ(pass(), -1);  // send
    EXPECT_FALSE(login_.connection_waiting());
    ASSERT_TRUE(ntp_answer());
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(get_timestamp(), kClock);

    EXPECT_EQ(pass(), 0);  // login, first attempt at once
    EXPECT_EQ(DB_Get_systemState(), SYS_STATE_LOGIN);
    EXPECT_EQ(pass(), 0);  // request
    EXPECT_EQ(Connection_Get_AuthSocketState(), 1);
    Request login;
    ASSERT_TRUE(login_answer(0, &login));
    {
        Json outer(login.outer), inner(login.inner);
        ASSERT_NE(inner.p, nullptr) << login.inner;
        EXPECT_STREQ(cJSON_GetStringValue(outer["deviceId"]), kDevId);
        EXPECT_STREQ(cJSON_GetStringValue(inner["deviceId"]), kDevId);
    }
    EXPECT_EQ(Connection_IsFirstLogin(), 0);

    pass();  // logged in: the login connection is closed, the link step begins
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, WIFI_STATUS_LOGGED_IN);
    pass();  // link request
    EXPECT_EQ(DB_Get_systemState(), SYS_STATE_LINK);
    EXPECT_EQ(Connection_Get_AuthSocketState(), 2);
    Request link;
    ASSERT_TRUE(link_answer(0, &link));
    {
        Json outer(link.outer), inner(link.inner);
        EXPECT_STREQ(cJSON_GetStringValue(outer["token"]), kNewToken);
        EXPECT_STREQ(cJSON_GetStringValue(inner["token"]), kNewToken);
    }
    EXPECT_EQ(login_.connections(), 1);
    EXPECT_EQ(link_.connections(), 1);

    pass();
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_SvrActive);
    EXPECT_EQ(DB_Get_systemState(), SYS_STATE_NORMAL);
    EXPECT_EQ(DB_Get_WifiStatus() & 0x70, 0x70);
    EXPECT_EQ(DB_Get_BindFlag(), 1);

    // In service: the store has written the bound record, and the service's
    // first report goes over the link just opened.
    pass();
    uint8_t flag = 0;
    ASSERT_EQ(HAL_Flash_Read(DB_RECORD_FLASH_ADDR, &flag, 1), 0);
    EXPECT_EQ(flag, 1);
    Request report;
    ASSERT_TRUE(link_.read_request(&report, kNewKey, kNewKey)) << "sealed with the new session key";
    Json service(report.outer);
    EXPECT_STREQ(cJSON_GetStringValue(service["token"]), kNewToken);

    // The app hears the progress from the join on, a message every 38 passes.
    run_for(38 * 50);
    std::vector<std::string> got = broadcasts();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], std::string("{\"step\":1,\"result\":0,\"sequence\":0,\"deviceId\":\"") + kDevId +
                          "\",\"MAC\":\"02:4A:59:42:00:01\"}");
    Json second(got[1]);
    ASSERT_NE(second.p, nullptr) << got[1];
    EXPECT_EQ(cJSON_GetNumberValue(second["sequence"]), 1);
    EXPECT_EQ(cJSON_GetNumberValue(second["step"]), 5) << got[1];
    EXPECT_EQ(cJSON_GetNumberValue(second["result"]), 0);
    EXPECT_EQ(count("\"sequence\":0"), 1) << "the first message is shown on the console";
}

TEST_F(LoginTest, ABoundModuleWithAnAddressSkipsJoinAndTime) {
    ASSERT_EQ(HAL_WIFI_ConnectedRouter(const_cast<char *>(kSsid), const_cast<char *>(kPassword)), 0);
    const uint64_t joins = jyb_host_wifi_state().connects;
    DB_Set_BindFlag(1);
    DB_Set_WifiStatus(WIFI_STATUS_LOGGED_IN | WIFI_STATUS_LINK_UP);
    OPP_Manager_SetState(FSM_MGR_Connection);

    pass();
    EXPECT_EQ(DB_Get_WifiStatus(), WIFI_STATUS_ROUTER_JOINED) << "joined, not logged in, no link";
    pass();  // login at once: nothing sent since power-on
    pass();
    EXPECT_TRUE(login_answer(0));
    EXPECT_EQ(jyb_host_wifi_state().connects, joins);
    EXPECT_EQ(s_pNTPSocHandle, nullptr);
    EXPECT_FALSE(ntp_request_waiting());
}

// The login server's connection ends in the middle of its next frame; the
// link server's answer must still be read whole.
class HalfAFrame : public LoginTest {
protected:
    // with_answer: the half frame comes in the read of the login answer;
    // otherwise in a read of its own that still waits in the in-queue when
    // the manager has closed the login socket and opened the link.
    void run(bool with_answer) {
        const std::string half = "QMZ{\"code\":2005,\"data\":\"bm90IGEgZnJhbWU";
        reach_login_step();
        pass();  // login: first attempt at once
        pass();  // login: request sent
        if (with_answer) login_trailer_ = half;
        ASSERT_TRUE(login_answer(0));
        P_DSNodeHandle *in = &OPP_DSCtrl_GetHandle()->pCommDsIn;
        if (!with_answer) {
            login_.send(half);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (DS_Count(in) == 0 && std::chrono::steady_clock::now() < until) OPP_NET_Loop();
            ASSERT_EQ(DS_Count(in), 1u) << "the login server's bytes wait in the in-queue";
        }
        OPP_Manager_Loop();  // the login success seen: the login socket closes
        ASSERT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
        OPP_Manager_Loop();  // the link opens before the control task has met the bytes
        ASSERT_TRUE(link_.connection_waiting());
        OPP_DSCtrl_Loop();
        jyb_host_clock_advance(50);
        pass();
        ASSERT_TRUE(link_answer(0));
        pass();
        EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_SvrActive);
        EXPECT_EQ(kv_recv_p.buffer, nullptr) << "nothing left over";
    }
};

TEST_F(HalfAFrame, ReadWithTheLoginAnswer) { run(true); }
TEST_F(HalfAFrame, StillQueuedWhenTheLinkOpens) { run(false); }

}  // namespace
}  // namespace login_test

namespace login_test {
namespace {

class LoginThreads : public LoginTest {};

// The receiving task hands results and intervals over while the manager task
// steps the machine: only the login success it waits for moves it on.
TEST_F(LoginThreads, ResultsFromTheReceivingTaskMeetTheMachineSafely) {
    reach_login_step();
    pass();
    ASSERT_NE(next_connection(login_, 1000), UINT32_MAX);
    std::thread receiver([] {
        for (int i = 0; i < 200; ++i) {
            Connection_SetAuthInterval(static_cast<uint16_t>(5000 + i));
            Connection_SetAuthResult(1005, 0, nullptr);
        }
    });
    for (int i = 0; i < 50; ++i) pass(10);
    receiver.join();
    pass();
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
    Connection_SetAuthResult(1003, 0, nullptr);
    pass();
    EXPECT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
}

}  // namespace
}  // namespace login_test
