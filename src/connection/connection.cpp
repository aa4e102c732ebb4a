// Network configuration: which way the module gets onto the network (soft AP,
// SmartConfig, one then the other, or the stored credentials), and the
// provisioning timeout that moves from one way to the next.
#include "connection/connection.h"

#include "cloud/net_link.h"
#include "connection/ap_config.h"
#include "connection/auth.h"
#include "connection/internal/smart_config.h"
#include "core/log.h"
#include "core/shared.h"
#include "hal/wifi.h"
#include "logger.h"
#include "plat/lwip_sockets.h"
#include "plat/wifi_drv.h"
#include "routing/manager.h"
#include "storage/db.h"

extern "C" {
gtimer_t tSmartConfigTimer = {CONNECTION_NETCFG_TIMER, 0, nullptr, 0};
gtimer_t tAPTimer = {CONNECTION_NETCFG_TIMER, 0, nullptr, 0};
TaskHandle_t g_xHandleAP = nullptr;
}

namespace {

constexpr int kNoRequest = -1;
constexpr int kOutsideTable = TYPE_ReConnection + 1;  // any type the table does not list
constexpr uint8_t kSessionBits = WIFI_STATUS_LOGGED_IN | WIFI_STATUS_LINK_UP | WIFI_STATUS_ROUTER_JOINED;

// Written by the manager task (and the provisioning steps it runs); single bytes.
jyb::AtomicField<uint8_t> s_ucConnFsm{FSM_Connection_AP};
jyb::AtomicField<uint8_t> s_ucBindStatus{BIND_STATUS_NONE};

// Handed to the manager task: a configuration asked for by any task, and the
// type whose provisioning timeout fired (set from the timer's interrupt).
jyb::AtomicField<int> s_request{kNoRequest};
jyb::AtomicField<int> s_timedOut{kNoRequest};

void clear_session_bits() {
    const uint8_t status = DB_Get_WifiStatus();
    if (status & kSessionBits) DB_Set_WifiStatus(static_cast<uint8_t>(status & ~kSessionBits));
}

// The soft-AP step's server, the Wi-Fi layer's configuration server and a
// soft-AP server task, if any: a phone must not deliver credentials to a
// provisioning that was given up or replaced.
void close_config_server() {
    Connection_AP_DeInit();
    const int fd = jyb::atomic_view(g_APServerSocket).exchange(-1);
    if (fd != -1) lwip_close(fd);
    TaskHandle_t task = jyb::atomic_view(g_xHandleAP).exchange(nullptr);
    if (task != nullptr) vTaskDelete(task);
}

void start_timeout(gtimer_t *timer, E_CONFIG_TYPE type) {
    gtimer_init(timer, CONNECTION_NETCFG_TIMER);
    gtimer_start_periodical(timer, CONNECTION_NETCFG_TIMEOUT_US, reinterpret_cast<void *>(Connection_NetCfg_Timeout_CB),
                            static_cast<uint32_t>(type));
}

void stop_timeout() {
    gtimer_stop(&tAPTimer);
    gtimer_stop(&tSmartConfigTimer);
    s_timedOut.store(kNoRequest);
}

// Carried out by the manager task only.
void configure(int type) {
    switch (type) {
    case TYPE_AP:
        jyb::log_printf("Connection_Config: TYPE_AP\r\n");
        Connection_ConfigInit();
        s_ucConnFsm.store(FSM_Connection_AP);
        start_timeout(&tAPTimer, TYPE_AP);
        break;
    case TYPE_SC:
        jyb::log_printf("Connection_Config: TYPE_SC\r\n");
        Connection_ConfigInit();
        s_ucConnFsm.store(FSM_Connection_SC);
        start_timeout(&tSmartConfigTimer, TYPE_SC);
        break;
    case TYPE_AP_SC:
        Connection_ConfigInit();
        s_ucConnFsm.store(FSM_Connection_AP);
        start_timeout(&tAPTimer, TYPE_AP_SC);
        break;
    case TYPE_SC_AP:
        Connection_ConfigInit();
        s_ucConnFsm.store(FSM_Connection_SC);
        jyb::log_printf("gtimer_init...\r\n");
        start_timeout(&tSmartConfigTimer, TYPE_SC_AP);
        jyb::log_printf("gtimer_init ok.\r\n");
        break;
    case TYPE_ReConnection:
        clear_session_bits();
        s_ucConnFsm.store(FSM_Connection_Auth);
        Connection_Auth_SetState(FSM_Auth_Router);
        break;
    default: OPP_Print(9, 65535, 3, "Connection_Config into failed"); break;
    }
    OPP_Manager_SetState(FSM_MGR_Connection);
}

void on_timeout(int type) {
    jyb::log_printf("eType = %d\r\n", type);
    switch (type) {
    case TYPE_AP:
        jyb::log_printf("AP NetConfig timeout\r\n");
        Connection_AP_Stop();
        OPP_Connection_Init();
        configure(TYPE_ReConnection);
        break;
    case TYPE_SC:
        jyb::log_printf("SC NetConfig timeout\r\n");
        Connection_SamrtConfig_Stop();
        OPP_Connection_Init();
        configure(TYPE_ReConnection);
        break;
    case TYPE_AP_SC:
        Connection_AP_Stop();
        configure(TYPE_SC);
        break;
    case TYPE_SC_AP:
        Connection_SamrtConfig_Stop();
        configure(TYPE_AP);
        break;
    default: jyb::log_printf("default: AP NetConfig timeout\r\n"); break;
    }
}

}  // namespace

extern "C" {

int Connection_Config(E_CONFIG_TYPE eType) {
    // Every type outside the table is handled alike; one stands for all, so
    // that none can be taken for "no request".
    const int type = static_cast<int>(eType);
    s_request.store(type >= TYPE_AP && type <= TYPE_ReConnection ? type : kOutsideTable);
    return 0;
}

void Connection_ConfigInit(void) {
    clear_session_bits();
    DB_Set_systemState(SYS_STATE_IDLE);
    HAL_WIFI_DisConnectRouter();
    OPP_NET_ClientClose();
    Connection_SetNetcfgState(1);
    close_config_server();
    OPP_Connection_Init();
}

int OPP_Connection_Loop(void) {
    switch (s_ucConnFsm.load()) {
    case FSM_Connection_AP: DB_Set_systemState(SYS_STATE_NETCFG); return Connection_AP_Loop();
    case FSM_Connection_SC: DB_Set_systemState(SYS_STATE_NETCFG); return Connection_SmartConfig_Loop();
    case FSM_Connection_Auth: return Connection_Auth_Loop();
    default: OPP_Print(9, 65535, 3, "Connection_Loop error"); return 0;
    }
}

void OPP_Connection_Init(void) {
    Connection_AP_SetState(FSM_AP_Init);
    Connection_SC_SetState(FSM_SmartConfig_Init);
    Connection_Set_BindStatus(BIND_STATUS_NONE);
    Connection_Auth_Init();
}

void OPP_Connection_DeInit(void) {
    Connection_AP_SetState(FSM_AP_Init);
    Connection_SC_SetState(FSM_SmartConfig_Init);
    Connection_Auth_DeInit();
    Connection_SetNetcfgState(0);
}

void Connection_SetState(uint8_t State) {
    // A provisioning step hands over with its credentials: its timeout must not
    // restart the connection or start the other method under the login.
    if (State == FSM_Connection_Auth) stop_timeout();
    s_ucConnFsm.store(State);
}

eBindStatus Connection_Get_BindStatus(void) {
    return static_cast<eBindStatus>(s_ucBindStatus.load());
}

void Connection_Set_BindStatus(eBindStatus status) {
    if (s_ucBindStatus.load() != status) s_ucBindStatus.store(static_cast<uint8_t>(status));
}

void Connection_NetCfg_Timeout_CB(uint32_t eType) { s_timedOut.store(static_cast<int>(eType)); }

void Connection_AP_Stop(void) {
    gtimer_stop(&tAPTimer);
    DB_Set_systemState(SYS_STATE_IDLE);
    close_config_server();
}

void Connection_SamrtConfig_Stop(void) {
    DB_Set_systemState(SYS_STATE_IDLE);
    gtimer_stop(&tSmartConfigTimer);
    Connection_SmartConfig_DeInit();  // hopping, promiscuous reception, decoder
}

}  // extern "C"

namespace jyb {

void connection_run_requests() {
    const int timed_out = s_timedOut.exchange(kNoRequest);
    if (timed_out != kNoRequest) on_timeout(timed_out);
    const int request = s_request.exchange(kNoRequest);
    if (request != kNoRequest) configure(request);
}

void connection_reset() {
    s_request.store(kNoRequest);
    stop_timeout();
    tAPTimer = gtimer_t{CONNECTION_NETCFG_TIMER, 0, nullptr, 0};
    tSmartConfigTimer = gtimer_t{CONNECTION_NETCFG_TIMER, 0, nullptr, 0};
    s_ucConnFsm.store(FSM_Connection_AP);
    Connection_Set_BindStatus(BIND_STATUS_NONE);
    jyb::atomic_view(g_xHandleAP).store(nullptr);
}

}  // namespace jyb

int jyb::connection_pending_request() { return s_request.load(); }
