// SmartConfig provisioning step: the radio listens in promiscuous mode and hops
// over channels 1 to 13 until the decoder locks on a sender; the decoder runs in
// the driver's callback, which stores the credentials it yields; the step then
// hands over to the login machine.
#include "connection/internal/smart_config.h"

#include <string.h>

#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/kelvarn_sc.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/soft_timer.h"
#include "logger.h"
#include "plat/wifi_drv.h"

namespace {

jyb::AtomicField<uint8_t> s_ucSCFsm{FSM_SmartConfig_Init};
jyb::AtomicField<uint8_t> s_SMCChannelEnabel{0};  // shared with the driver's callback
T_SoftTimer s_SMCChannelTimer = {};
jyb::AtomicField<int> s_lockedChannel{0};  // the channel the callback locked on

void hop() {
    if (SoftTimer_IsTimeout(&s_SMCChannelTimer) != 0) return;
    if (!s_SMCChannelEnabel.load()) {
        SoftTimer_Close(&s_SMCChannelTimer);
        return;
    }
    int ch = SC_CHANNEL_FIRST;
    if (wifi_get_channel(&ch) != 0) ch = SC_CHANNEL_LAST;
    wifi_set_channel(ch >= SC_CHANNEL_LAST || ch < SC_CHANNEL_FIRST ? SC_CHANNEL_FIRST : ch + 1);
    // The callback may have locked a sender while this hop was under way, after
    // its own look at the channel: go back to the channel it locked on.
    if (!s_SMCChannelEnabel.load()) {
        const int locked = s_lockedChannel.load();
        if (locked != 0) wifi_set_channel(locked);
    }
    SoftTimer_Open(&s_SMCChannelTimer, SC_CHANNEL_HOP_MS);
}

}  // namespace

extern "C" {

int Connection_SmartConfig_Loop(void) {
    hop();
    switch (s_ucSCFsm.load()) {
    case FSM_SmartConfig_Init:
        // A provisioning that restarts while the previous one still listens:
        // no callback may be inside the decoder while it is cleared.
        s_SMCChannelEnabel.store(0);
        wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0);
        if (kelvarn_sc_init() != 0) {
            OPP_Print(9, 65535, 3, "Connection_SmartConfig_Loop(): malloc error1");
            break;
        }
        jyb::log_printf("FSM_SmartConfig_Init OK\r\n");
        s_ucSCFsm.store(FSM_SmartConfig_Open);
        break;
    case FSM_SmartConfig_Open:
        wifi_enter_promisc_mode();
        wifi_set_promisc(RTW_PROMISC_ENABLE_2, Connection_Promisc_Callback, 1);
        wifi_set_channel(SC_CHANNEL_FIRST);
        s_lockedChannel.store(0);
        s_SMCChannelEnabel.store(1);
        SoftTimer_Open(&s_SMCChannelTimer, SC_CHANNEL_HOP_MS);
        s_ucSCFsm.store(FSM_SmartConfig_Wait);
        break;
    case FSM_SmartConfig_Wait:
        if (Connection_Get_BindStatus() == BIND_STATUS_COMPLETE) {
            wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0);
            s_SMCChannelEnabel.store(0);
            SoftTimer_Close(&s_SMCChannelTimer);
            s_ucSCFsm.store(FSM_SmartConfig_Init);
            Connection_SetState(FSM_Connection_Auth);
            Connection_Auth_SetState(FSM_Auth_Router);
            Connection_Set_BindStatus(BIND_STATUS_SUCCESS);
        }
        break;
    default: OPP_Print(9, 65535, 3, "SmartConfig into failed!!!"); break;
    }
    return 0;
}

void Connection_SC_SetState(uint8_t ucState) { s_ucSCFsm.store(ucState); }

void Connection_SmartConfig_DeInit(void) {
    s_SMCChannelEnabel.store(0);
    SoftTimer_Close(&s_SMCChannelTimer);
    // Off first: once this returns no callback runs, so the decoder can go.
    wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0);
    kelvarn_sc_deinit();
}

void Connection_Promisc_Callback(unsigned char *buf, unsigned int len, void *) {
    if (buf == nullptr || len > 0xFFFFu) return;  // no 802.11 frame is that long
    int channel = 0;
    wifi_get_channel(&channel);
    const int32_t r = kelvarn_sc_parse(buf, static_cast<int32_t>(len) + 4);
    if (r == SC_STATUS_CHANNEL_LOCKED) {
        s_lockedChannel.store(channel);
        s_SMCChannelEnabel.store(0);
        int now = channel;
        if (wifi_get_channel(&now) == 0 && now != channel) wifi_set_channel(channel);
    } else if (r == SC_STATUS_COMPLETE) {
        char ssid[33] = {};
        char passwd[65] = {};
        int32_t ssid_len = 0, passwd_len = 0;
        const int32_t got = kelvarn_sc_getResult(ssid, &ssid_len, passwd, &passwd_len);
        jyb::log_printf("####kelvarn_sc_getResult:ret = %d\r\n", static_cast<int>(got));
        if (got == 0) {
            jyb::log_printf("[SC_STATUS_COMPLETE]ssid=%s,pwd=%s\r\n", ssid, "********");
            Connection_Set_RouterInfo(ssid, ssid_len, passwd_len > 0 ? passwd : nullptr, passwd_len);
            Connection_Set_BindStatus(BIND_STATUS_COMPLETE);
            kelvarn_sc_deinit();
        }
        memset(passwd, 0, sizeof passwd);
    }
}

}  // extern "C"

namespace jyb {

uint8_t smart_config_hopping() { return s_SMCChannelEnabel.load(); }

void smart_config_reset() {
    Connection_SmartConfig_DeInit();
    s_ucSCFsm.store(FSM_SmartConfig_Init);
    s_lockedChannel.store(0);
}

}  // namespace jyb
