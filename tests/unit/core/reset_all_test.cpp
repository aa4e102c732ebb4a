// The common reset takes every module back to power-on and gives back what it
// held: each case changes one module's state, and the reset must undo it.
#include <cstring>
#include <functional>
#include <string>

#include "cloud/session.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "host/board_ctl.h"
#include "host/uart_ctl.h"
#include "host_fixture.h"
#include "jyb/board.h"
#include "jyb/jyb.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"
#include "storage/db.h"

namespace {

class ResetAll : public jyb_test::HostTest {};

// The setters take a non-const uint8_t pointer, while the tests pass string literals. The cast is
// valid only as long as the callee does not write through it.
uint8_t *u8(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }
// Does nothing, as only its address matters: it is registered and later compared with null.
void on_frame(uint8_t *, uint16_t) {}

TEST_F(ResetAll, EveryModuleIsBackAtPowerOnAndHoldsNothing) {
    jyb_host_uart_use_memory();
    // One row per module: what names it in a failure, change moves it away from its initial state,
    // and at_power_on tells whether it is there. A new module with state needs a row of its own to
    // be covered.
    const struct {
        const char *what;
        std::function<void()> change;
        std::function<bool()> at_power_on;
    } cases[] = {
        {"database", [] { DB_Set_DeviceID(u8("0101020304050607080901020304050607"), 34); },
         [] { return DB_Get_DeviceID()[0] == '\0'; }},
        {"queues", [] { OPP_DSCtrl_Config(); }, [] { return OPP_DSCtrl_GetHandle()->pCommDsIn == nullptr; }},
        {"session", [] { set_token("tok-1", 5); }, [] { return get_token() == nullptr || get_token()[0] == '\0'; }},
        {"module registry",
         [] { OPP_MOD_OTA_Config("zb", "1.0", [](unsigned char *, int, int, int) {}); },
         [] { return OPP_MOD_OTA_Get_modulesNum() == 0; }},
        {"service", [] { OPP_ServiceActive_SetHeartbeat(45); },
         [] { return jyb::service_active_heartbeat() == SVR_ACTIVE_HEARTBEAT_DEFAULT; }},
        {"network setup", [] { Connection_Config(TYPE_AP); }, [] { return jyb::connection_pending_request() == -1; }},
        {"login", [] { Connection_SetAuthInterval(5000); }, [] { return jyb::connection_auth_interval() == 0; }},
        {"manager", [] { OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_frame)); },
         [] { return OPP_Manager_GetGandle()->RecvFunc == nullptr; }},
        {"firmware upgrade", [] { OPP_OTA_Set_notifyCode(2025); }, [] { return OPP_OTA_Get_notifyCode() == 0; }},
        {"serial input", [] { OPP_COM_Config(); }, [] { return OPP_COM_GetHandle()->PreDc == nullptr; }},
        {"PWM", [] { HAL_PWM_Open(H_PWM_ID_0, 1000, 500); },
         [] { return jyb_host_board_state().pwm_live_objects == 0; }},
    };
    // All changes are made before the single reset, so the modules are reset while the others
    // still hold their state. Checking that at_power_on is false first matters: a predicate that
    // is true all the time would make the second loop pass without proving anything.
    for (const auto &c : cases) {
        c.change();
        EXPECT_FALSE(c.at_power_on()) << c.what << ": the change did not take";
    }
    jyb_test::reset_all();
    for (const auto &c : cases) EXPECT_TRUE(c.at_power_on()) << c.what;
    // Both bytes and blocks must return to the values the fixture recorded at the start, so a
    // buffer that a reset merely forgets is found too.
    const jyb_heap_stats_t now = jyb_host_heap_stats();
    EXPECT_EQ(now.bytes_in_use, heap_at_start_.bytes_in_use);
    EXPECT_EQ(now.blocks_in_use, heap_at_start_.blocks_in_use);
}

}  // namespace
