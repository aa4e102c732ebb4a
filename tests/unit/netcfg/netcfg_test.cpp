// Network configuration: the methods, the provisioning timeout that moves from
// one method to the next or gives up, and the reset before a provisioning.
#include <algorithm>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "hal/wifi.h"
#include "host/board_ctl.h"
#include "host/wifi_ctl.h"
#include "netcfg_fixture.h"
#include "plat/lwip_sockets.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace netcfg_test {
namespace {

using Steps = std::vector<std::string>;
constexpr uint32_t kMinute = 60000;

uint8_t manager_state() { return OPP_Manager_GetGandle()->Fsm; }
jyb_gtimer_state_t timer() { return jyb_host_gtimer_state(TIMER2); }

// Each provisioning method: the step it runs first, then the one the timeout
// switches to (none when it gives up at once), and the line of giving up.
struct Method {
    E_CONFIG_TYPE type;
    const char *log;  // logged on start, "" for none
    const char *first;
    const char *second;
    const char *give_up;
};
const Method kMethods[] = {
    {TYPE_AP, "Connection_Config: TYPE_AP\r\n", "AP", nullptr, "AP NetConfig timeout\r\n"},
    {TYPE_SC, "Connection_Config: TYPE_SC\r\n", "SC", nullptr, "SC NetConfig timeout\r\n"},
    {TYPE_AP_SC, "", "AP", "SC", "SC NetConfig timeout\r\n"},
    {TYPE_SC_AP, "gtimer_init ok.\r\n", "SC", "AP", "AP NetConfig timeout\r\n"},
};

TEST_F(NetCfgTest, EachMethodRunsItsStepsUnderATimeoutThenReconnects) {
    for (const Method &m : kMethods) {
        SCOPED_TRACE(m.type);
        OPP_Manager_SetState(FSM_MGR_Idle);
        const int starts = timer().starts;
        const int give_ups = count(m.give_up);
        const int failed_joins = count("[OPP AUTH] Connect router failed!!!\r\n");

        EXPECT_EQ(Connection_Config(m.type), 0);
        EXPECT_EQ(manager_state(), FSM_MGR_Idle) << "carried out by the manager task";
        pass();
        EXPECT_EQ(manager_state(), FSM_MGR_Connection);
        EXPECT_EQ(take_steps(), Steps{m.first});
        EXPECT_EQ(DB_Get_systemState(), SYS_STATE_NETCFG);
        if (*m.log) {
            EXPECT_EQ(count(m.log), 1);
        }
        ASSERT_EQ(timer().running, 1);
        EXPECT_EQ(timer().duration_us, 60000000u);
        EXPECT_EQ(timer().hid, static_cast<uint32_t>(m.type));
        EXPECT_EQ(timer().starts, starts + 1);

        // One step per pass until the minute is over.
        run_for(kMinute - 100, 50);
        EXPECT_EQ(take_steps(), Steps(1198, m.first));
        pass();  // the timer fires; the manager acts on its next pass
        take_steps();
        if (m.second != nullptr) {
            EXPECT_EQ(count("eType = " + std::to_string(m.type) + "\r\n"), 0);
            pass();
            EXPECT_EQ(count("eType = " + std::to_string(m.type) + "\r\n"), 1);
            EXPECT_EQ(take_steps(), Steps{m.second});
            EXPECT_EQ(timer().starts, starts + 2);
            run_for(kMinute);
            take_steps();
        }
        // Given up: the stored credentials (none here) are tried on every pass.
        pass();
        EXPECT_EQ(count(m.give_up), give_ups + 1);
        EXPECT_EQ(timer().running, 0);
        run_for(3 * kMinute);
        EXPECT_TRUE(take_steps().empty());
        EXPECT_GT(count("[OPP AUTH] Connect router failed!!!\r\n"), failed_joins + 100);
        EXPECT_EQ(DB_Get_systemState(), SYS_STATE_ROUTER_LINK);
        EXPECT_EQ(count(m.give_up), give_ups + 1) << "the timer stays stopped";
    }
}

TEST_F(NetCfgTest, GivingUpSmartConfigTurnsTheSnifferOff) {
    Connection_Config(TYPE_SC);
    pass();
    ASSERT_EQ(wifi_set_promisc(1, [](unsigned char *, unsigned int, void *) {}, 0), 0);
    steps().calls.clear();
    run_for(kMinute + 500);
    const Steps &calls = steps().calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sc_deinit"), calls.end());
    EXPECT_EQ(jyb_host_wifi_state().promisc, 0);
}

TEST_F(NetCfgTest, ProvisioningResetsWhatThePreviousConfigurationLeft) {
    DB_Set_WifiStatus(WIFI_STATUS_PROFILE_LOADED | WIFI_STATUS_LOGGED_IN | WIFI_STATUS_ROUTER_JOINED |
                      WIFI_STATUS_LINK_UP);
    DB_Set_systemState(SYS_STATE_NORMAL);
    const int fd = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    g_APServerSocket = fd;
    OPP_Manager_SetState(FSM_MGR_SvrActive);
    const uint64_t disconnects = jyb_host_wifi_state().disconnects;
    steps().calls.clear();

    Connection_Config(TYPE_SC_AP);
    pass();
    EXPECT_EQ(DB_Get_WifiStatus(), WIFI_STATUS_PROFILE_LOADED);
    EXPECT_EQ(g_APServerSocket, -1);
    EXPECT_EQ(lwip_close(fd), -1) << "the configuration server's socket was closed";
    EXPECT_GT(jyb_host_wifi_state().disconnects, disconnects);
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    // Both steps back at their first state before the first step runs.
    const Steps &calls = steps().calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "SC");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "AP=0"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SC=0"), calls.end());
}

TEST_F(NetCfgTest, ReconnectionKeepsTheRouterAndStartsNoTimer) {
    DB_Set_WifiStatus(WIFI_STATUS_PROFILE_LOADED | WIFI_STATUS_LOGGED_IN | WIFI_STATUS_LINK_UP);
    OPP_Manager_SetState(FSM_MGR_SvrActive);
    const uint64_t disconnects = jyb_host_wifi_state().disconnects;
    Connection_Config(TYPE_ReConnection);
    pass();
    pass();  // the login machine's router step: a join with the stored (empty) SSID
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    EXPECT_EQ(DB_Get_WifiStatus(), WIFI_STATUS_PROFILE_LOADED);
    EXPECT_EQ(jyb_host_wifi_state().disconnects, disconnects);
    EXPECT_EQ(timer().starts, 0);
    EXPECT_TRUE(take_steps().empty());
    EXPECT_EQ(count("[OPP AUTH] Connect router failed!!!\r\n"), 1);
}

TEST_F(NetCfgTest, UnknownTypeIsReportedAndTheCurrentMethodGoesOn) {
    Connection_Config(TYPE_AP);
    pass();
    take_steps();
    EXPECT_EQ(Connection_Config(static_cast<E_CONFIG_TYPE>(5)), 0);
    pass();
    EXPECT_EQ(count("[OPP 9.65535 L3] Connection_Config into failed\r\n"), 1);
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    EXPECT_EQ(take_steps(), Steps{"AP"});
    EXPECT_EQ(timer().starts, 1);
    EXPECT_EQ(timer().hid, static_cast<uint32_t>(TYPE_AP));

    // From idle the manager is still switched into network setup, whatever
    // the number (-1 included).
    for (const int type : {5, -1, 1000, -2147483647 - 1}) {
        SCOPED_TRACE(type);
        OPP_Manager_SetState(FSM_MGR_Idle);
        const int before = count("[OPP 9.65535 L3] Connection_Config into failed\r\n");
        Connection_Config(static_cast<E_CONFIG_TYPE>(type));
        pass();
        EXPECT_EQ(manager_state(), FSM_MGR_Connection);
        EXPECT_EQ(count("[OPP 9.65535 L3] Connection_Config into failed\r\n"), before + 1);
    }
}

TEST_F(NetCfgTest, HandOverToLoginStopsTheTimeout) {
    Connection_Config(TYPE_SC_AP);
    pass();
    run_for(kMinute / 2);
    // The step received credentials and hands over, as a provisioning step does.
    Connection_Set_BindStatus(BIND_STATUS_COMPLETE);
    Connection_SetState(FSM_Connection_Auth);
    EXPECT_EQ(timer().running, 0);
    take_steps();
    run_for(3 * kMinute);
    EXPECT_EQ(timer().fires, 0);
    EXPECT_EQ(count("eType ="), 0);
    EXPECT_TRUE(take_steps().empty());
    EXPECT_EQ(Connection_Get_BindStatus(), BIND_STATUS_COMPLETE);
}

TEST_F(NetCfgTest, ANewConfigurationReplacesThePendingTimeout) {
    Connection_Config(TYPE_SC);
    pass();
    run_for(kMinute / 2);
    Connection_Config(TYPE_AP);
    pass();
    EXPECT_EQ(timer().starts, 2);
    EXPECT_EQ(timer().hid, static_cast<uint32_t>(TYPE_AP));
    take_steps();
    // A minute after the second start, not the first: the AP's timeout only.
    run_for(kMinute - 1000);
    EXPECT_EQ(timer().fires, 0);
    EXPECT_EQ(count("SC NetConfig timeout"), 0);
    run_for(1500);
    EXPECT_EQ(timer().fires, 1);
    EXPECT_EQ(count("AP NetConfig timeout\r\n"), 1);
    EXPECT_EQ(count("eType = 0\r\n"), 1);
}

TEST_F(NetCfgTest, ALaterRequestBeforeThePassWins) {
    Connection_Config(TYPE_SC);
    Connection_Config(TYPE_AP);
    pass();
    EXPECT_EQ(take_steps(), Steps{"AP"});
    EXPECT_EQ(timer().starts, 1);
    EXPECT_EQ(count("Connection_Config: TYPE_SC"), 0);
}

TEST_F(NetCfgTest, McuRequestStartsSmartConfigThenSoftAp) {
    ASSERT_EQ(mcu_requests_netcfg(), 0);
    pass();
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    EXPECT_EQ(take_steps(), Steps{"SC"});
    EXPECT_EQ(timer().hid, static_cast<uint32_t>(TYPE_SC_AP));
    // Already provisioning: refused, nothing restarted.
    EXPECT_EQ(mcu_requests_netcfg(), 1);
    pass();
    EXPECT_EQ(timer().starts, 1);
    run_for(kMinute);
    pass();
    EXPECT_EQ(take_steps().back(), "AP");

    // During an upgrade the request is refused too.
    OPP_Manager_SetState(FSM_MGR_SvrActive);
    DB_Set_systemState(SYS_STATE_NORMAL);
    DB_Set_WifiStatus(WIFI_STATUS_UPGRADING);
    const int starts = timer().starts;
    EXPECT_EQ(mcu_requests_netcfg(), 1);
    pass();
    EXPECT_EQ(timer().starts, starts);
    EXPECT_EQ(manager_state(), FSM_MGR_SvrActive);
}

}  // namespace
}  // namespace netcfg_test
