// Network configuration: the methods, the provisioning timeout that moves from
// one method to the next or gives up, and the reset before a provisioning.
#include <map>
#include <string>
#include <vector>

#include "connection/ap_config.h"
#include "connection/connection.h"
#include "connection/internal/ap_config_state.h"
#include "connection/internal/kelvarn_sc.h"
#include "connection/internal/smart_config.h"
#include "hal/wifi.h"
#include "host/board_ctl.h"
#include "host/wifi_ctl.h"
#include "netcfg_fixture.h"
#include "plat/kernel.h"
#include "plat/lwip_sockets.h"
#include "plat/wifi_drv.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace netcfg_test {
namespace {

constexpr uint32_t kMinute = 60000;
constexpr uint32_t kPassMs = 50;

uint8_t manager_state() { return OPP_Manager_GetGandle()->Fsm; }
jyb_gtimer_state_t timer() { return jyb_host_gtimer_state(TIMER2); }
uint32_t now() { return xTaskGetTickCount(); }
int channel() { return jyb_host_wifi_state().channel; }

// The clock time of one pass while a step runs: the soft-AP step waits 100 ms
// for the phone's request in every pass, SmartConfig does not wait.
uint32_t pass_ms(const std::string &step) { return step == "AP" ? kPassMs + 100 : kPassMs; }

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

// What the passes of one provisioning step showed until its timer fired.
struct Stretch {
    int passes = 0;
    std::map<std::string, int> shown;  // running_steps() after a pass -> passes
    std::map<uint32_t, int> took;      // clock time of a pass -> passes
    int hops = 0;                      // passes that moved the radio to another channel
    uint32_t ms = 0;
};

class Provisioning : public NetCfgTest {
protected:
    // Passes until the provisioning timer fires (two minutes at most).
    Stretch until_timeout() {
        Stretch s;
        const int fires = timer().fires;
        const uint32_t start = now();
        int ch = channel();
        while (timer().fires == fires && now() - start < 2 * kMinute) {
            const uint32_t before = now();
            pass(kPassMs);
            ++s.passes;
            ++s.took[now() - before];
            ++s.shown[running_steps()];
            if (channel() != ch) ++s.hops;
            ch = channel();
        }
        s.ms = now() - start;
        return s;
    }

    // The passes of a step that started on the last pass (its server or its
    // reception comes up on the next one) until the timer fires, a minute
    // after `started_at`.
    void expect_runs_alone(const std::string &step, uint32_t started_at) {
        pass(kPassMs);
        const Stretch s = until_timeout();
        EXPECT_EQ(s.shown, (std::map<std::string, int>{{step, s.passes}})) << "the step alone, pass after pass";
        // Every pass ran the step: each took the step's time.
        EXPECT_EQ(s.took, (std::map<uint32_t, int>{{pass_ms(step), s.passes}}));
        if (step == "SC") {
            // A hop every 200 ms of passes.
            EXPECT_NEAR(s.hops, s.ms / SC_CHANNEL_HOP_MS, 1);
        } else {
            EXPECT_EQ(s.hops, 0);
        }
        // Fired by the first pass that ended a minute or more after the start.
        EXPECT_GE(now() - started_at, kMinute);
        EXPECT_LT(now() - started_at, kMinute + 2 * pass_ms(step));
    }
};

TEST_F(Provisioning, EachMethodRunsItsStepsUnderATimeoutThenReconnects) {
    for (const Method &m : kMethods) {
        SCOPED_TRACE(m.type);
        OPP_Manager_SetState(FSM_MGR_Idle);
        const int starts = timer().starts;
        const int give_ups = count(m.give_up);
        const int failed_joins = count("[OPP AUTH] Connect router failed!!!\r\n");
        take_starts();

        EXPECT_EQ(Connection_Config(m.type), 0);
        EXPECT_EQ(manager_state(), FSM_MGR_Idle) << "carried out by the manager task";
        const uint32_t configured = now();
        pass();
        EXPECT_EQ(manager_state(), FSM_MGR_Connection);
        EXPECT_EQ(take_starts(), Steps{m.first}) << "started on this very pass";
        EXPECT_EQ(DB_Get_systemState(), SYS_STATE_NETCFG);
        if (*m.log) {
            EXPECT_EQ(count(m.log), 1);
        }
        ASSERT_EQ(timer().running, 1);
        EXPECT_EQ(timer().duration_us, 60000000u);
        EXPECT_EQ(timer().hid, static_cast<uint32_t>(m.type));
        EXPECT_EQ(timer().starts, starts + 1);

        expect_runs_alone(m.first, configured);
        if (m.second != nullptr) {
            const std::string switch_line = "eType = " + std::to_string(m.type) + "\r\n";
            EXPECT_EQ(count(switch_line), 0) << "the manager acts on its next pass";
            const uint32_t switched = now();
            pass();
            EXPECT_EQ(count(switch_line), 1);
            EXPECT_EQ(take_starts(), Steps{m.second});
            EXPECT_EQ(timer().starts, starts + 2);
            // The first step is gone before the second one listens.
            EXPECT_FALSE(config_port_taken()) << "configuration server closed";
            EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_DISABLE);
            EXPECT_EQ(jyb::smart_config_hopping(), 0);
            if (std::string(m.second) == "AP") {
                EXPECT_EQ(jyb::sc_decoder_state(), nullptr) << "decoder released";
            }
            expect_runs_alone(m.second, switched);
        }
        // Given up: the step is gone, the stored credentials (none here) are
        // tried on every pass.
        pass();
        EXPECT_EQ(count(m.give_up), give_ups + 1);
        EXPECT_EQ(timer().running, 0);
        EXPECT_FALSE(config_port_taken()) << "configuration server closed";
        EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_DISABLE);
        EXPECT_EQ(jyb::sc_decoder_state(), nullptr) << "decoder released";
        const int ch = channel();
        run_for(3 * kMinute);
        EXPECT_TRUE(take_starts().empty());
        EXPECT_EQ(running_steps(), "");
        EXPECT_EQ(channel(), ch) << "no more hopping";
        EXPECT_GT(count("[OPP AUTH] Connect router failed!!!\r\n"), failed_joins + 100);
        EXPECT_EQ(DB_Get_systemState(), SYS_STATE_ROUTER_LINK);
        EXPECT_EQ(count(m.give_up), give_ups + 1) << "the timer stays stopped";
    }
}

TEST_F(NetCfgTest, ProvisioningResetsWhatThePreviousConfigurationLeft) {
    // A soft-AP provisioning with its server up, then the session, with the
    // Wi-Fi layer's server open and both steps caught in their middle state.
    Connection_Config(TYPE_AP);
    pass();
    pass();
    ASSERT_EQ(running_steps(), "AP");
    DB_Set_WifiStatus(WIFI_STATUS_PROFILE_LOADED | WIFI_STATUS_LOGGED_IN | WIFI_STATUS_ROUTER_JOINED |
                      WIFI_STATUS_LINK_UP);
    DB_Set_systemState(SYS_STATE_NORMAL);
    const int fd = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    g_APServerSocket = fd;
    OPP_Manager_SetState(FSM_MGR_SvrActive);
    Connection_AP_SetState(FSM_AP_Wait);
    Connection_SC_SetState(FSM_SmartConfig_Wait);
    ASSERT_TRUE(config_port_taken());
    const uint64_t disconnects = jyb_host_wifi_state().disconnects;
    take_starts();

    Connection_Config(TYPE_SC_AP);
    pass();
    EXPECT_EQ(DB_Get_WifiStatus(), WIFI_STATUS_PROFILE_LOADED);
    EXPECT_EQ(g_APServerSocket, -1);
    EXPECT_EQ(lwip_close(fd), -1) << "the Wi-Fi layer's server socket was closed";
    EXPECT_FALSE(config_port_taken()) << "the soft-AP step's server was closed";
    EXPECT_GT(jyb_host_wifi_state().disconnects, disconnects);
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    // Both steps back at their first state before the first step ran: the
    // SmartConfig step started afresh, the soft-AP step will.
    EXPECT_EQ(take_starts(), Steps{"SC"});
    EXPECT_EQ(jyb::ap_config_state(), FSM_AP_Init);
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
    EXPECT_TRUE(take_starts().empty());
    EXPECT_EQ(running_steps(), "");
    EXPECT_EQ(count("[OPP AUTH] Connect router failed!!!\r\n"), 1);
}

TEST_F(NetCfgTest, UnknownTypeIsReportedAndTheCurrentMethodGoesOn) {
    Connection_Config(TYPE_AP);
    pass();
    ASSERT_EQ(take_starts(), Steps{"AP"});
    ASSERT_EQ(running_steps(), "");
    EXPECT_EQ(Connection_Config(static_cast<E_CONFIG_TYPE>(5)), 0);
    pass();
    EXPECT_EQ(count("[OPP 9.65535 L3] Connection_Config into failed\r\n"), 1);
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    // The soft-AP step went on where it was: its server came up on this pass.
    EXPECT_EQ(running_steps(), "AP");
    EXPECT_TRUE(take_starts().empty());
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
    ASSERT_EQ(running_steps(), "SC");
    // The decoder has the credentials, as the radio's callback reports them;
    // the SmartConfig step hands over on its next pass.
    Connection_Set_BindStatus(BIND_STATUS_COMPLETE);
    pass();
    EXPECT_EQ(timer().running, 0);
    EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_DISABLE);
    take_starts();
    const int ch = channel();
    run_for(3 * kMinute);
    EXPECT_EQ(timer().fires, 0);
    EXPECT_EQ(count("eType ="), 0);
    EXPECT_TRUE(take_starts().empty());
    EXPECT_EQ(running_steps(), "");
    EXPECT_EQ(channel(), ch) << "no more hopping";
    EXPECT_EQ(Connection_Get_BindStatus(), BIND_STATUS_SUCCESS);
}

TEST_F(NetCfgTest, ANewConfigurationReplacesThePendingTimeout) {
    Connection_Config(TYPE_SC);
    pass();
    run_for(kMinute / 2);
    const uint32_t second = now();
    Connection_Config(TYPE_AP);
    pass();
    EXPECT_EQ(timer().starts, 2);
    EXPECT_EQ(timer().hid, static_cast<uint32_t>(TYPE_AP));
    // A minute after the second start, not the first: the AP's timeout only.
    run_for(kMinute - 1000);
    ASSERT_LT(now() - second, kMinute);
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
    EXPECT_EQ(take_starts(), Steps{"AP"});
    EXPECT_EQ(timer().starts, 1);
    EXPECT_EQ(count("Connection_Config: TYPE_SC"), 0);
}

TEST_F(NetCfgTest, McuRequestStartsSmartConfigThenSoftAp) {
    ASSERT_EQ(mcu_requests_netcfg(), 0);
    pass();
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    EXPECT_EQ(take_starts(), Steps{"SC"});
    EXPECT_EQ(timer().hid, static_cast<uint32_t>(TYPE_SC_AP));
    // Already provisioning: refused, nothing restarted.
    EXPECT_EQ(mcu_requests_netcfg(), 1);
    pass();
    EXPECT_EQ(timer().starts, 1);
    run_for(kMinute);
    pass();
    EXPECT_EQ(take_starts(), Steps{"AP"});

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
