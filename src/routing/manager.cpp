// The manager's state machine and the application's API.
#include "routing/manager.h"

#include <string.h>

#include "cloud/session.h"
#include "connection/connection.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "jyb/jyb.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "routing/ds_ctrl.h"
#include "routing/msg_codes.h"
#include "serial/com_frame.h"
#include "service/service_active.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

// Written by the application's task and read by "Mgr" and "DsCtrl": each field
// is one aligned word, replaced whole.
T_MgrParams s_MgrParams = {};

template <typename F>
F load(F &field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename F>
void store(F &field, F value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" P_MgrHandle OPP_Manager_GetGandle(void) { return &s_MgrParams; }

extern "C" int OPP_Manager_Config(void) {
    store(s_MgrParams.Fsm, static_cast<uint8_t>(FSM_MGR_Idle));
    store(s_MgrParams.EventFunc, static_cast<pEventFunc>(nullptr));
    store(s_MgrParams.RecvFunc, static_cast<pRecvFunc>(nullptr));
    store(s_MgrParams.BroadcastFunc, static_cast<pBroadcastFunc>(nullptr));
    if (OPP_Store_PowerOn() == 0) {
        jyb::profile_power_on();  // no profile when its last rewrite was cut
    } else {
        store(s_MgrParams.Fsm, static_cast<uint8_t>(FSM_MGR_Idle));
    }
    jyb::log_printf("[FSM_MGR_PowerOn]...\r\n");
    return jyb::ok();
}

extern "C" int OPP_Manager_Loop(void) {
    int rc = 0;
    // Configuration requests and provisioning timeouts from other tasks are
    // carried out here, between two steps.
    jyb::connection_run_requests();
    switch (load(s_MgrParams.Fsm)) {
    case FSM_MGR_Connection: rc = OPP_Connection_Loop(); break;
    case FSM_MGR_SvrActive: rc = OPP_ServiceActive_Loop(); break;
    default: break;
    }
    OPP_Store_Loop();
    if (pBroadcastFunc f = load(s_MgrParams.BroadcastFunc)) f();
    return rc;
}

extern "C" int OPP_Manager_SetState(T_ManagerFsm fsm) {
    const uint8_t now = load(s_MgrParams.Fsm);
    if (now == fsm) return 0;
    if (now == FSM_MGR_Connection) OPP_Connection_DeInit();
    store(s_MgrParams.Fsm, static_cast<uint8_t>(fsm));
    if (fsm == FSM_MGR_Connection) OPP_Connection_Init();
    if (fsm == FSM_MGR_SvrActive) OPP_ServiceActive_Init();
    return 0;
}

extern "C" void OPP_Manager_RegisterBroadcastCallback(void *pFunc) {
    store(s_MgrParams.BroadcastFunc, reinterpret_cast<pBroadcastFunc>(pFunc));
}

extern "C" void OPP_Manager_Recv(uint8_t *pBuf, int Len) {
    if (pRecvFunc f = load(s_MgrParams.RecvFunc)) f(pBuf, static_cast<uint16_t>(Len));
}

extern "C" void OPP_Manager_SetEvent(int Event) {
    if (pEventFunc f = load(s_MgrParams.EventFunc)) f(Event);
}

// ---- the application's API ----------------------------------------------------

extern "C" void OPP_RegisterRecvCallback(void *pFunc) {
    store(s_MgrParams.RecvFunc, reinterpret_cast<pRecvFunc>(pFunc));
}

extern "C" void OPP_RegisterEventCallback(void *pFunc) {
    store(s_MgrParams.EventFunc, reinterpret_cast<pEventFunc>(pFunc));
}

extern "C" void OPP_Write(int code, uint8_t resullt, void *pBuf, int Len) {
    if (Len < 0 || (Len > 0 && pBuf == nullptr)) {
        jyb::log_printf("[OPP_Write] invalid data (len %d)\r\n", Len);
        return;
    }
    jyb::HeapBuf<uint8_t> frame(static_cast<size_t>(Len) + 8);
    if (!frame) {
        jyb::log_malloc_error(__LINE__, "OPP_Write");
        return;
    }
    const uint16_t n = OPP_COM_Pack(frame.get(), code, resullt, static_cast<uint8_t *>(pBuf), Len, FROM_MODULE,
                                    TO_UNKOWN);
    if (n == 0) return;  // refused by the frame builder (logged there)
    OPP_DSCtrl_DataIn(frame.get(), n, FROM_MODULE, TO_UNKOWN);
}

extern "C" void OPP_Connection_Config(int) { OPP_Write(MSG_DEV_NET_CONFIG, 0, nullptr, 0); }

extern "C" void OPP_BaseInfoConfig(const char *deviceId, const char *pin, const char *kxup) {
    // Each value is checked by its setter (exact lengths); a refused one is skipped.
    if (deviceId) DB_Set_DeviceID(reinterpret_cast<uint8_t *>(const_cast<char *>(deviceId)), strlen(deviceId));
    if (pin) DB_Set_PINCode(reinterpret_cast<uint8_t *>(const_cast<char *>(pin)), strlen(pin));
    if (kxup) DB_Set_KXUP(reinterpret_cast<uint8_t *>(const_cast<char *>(kxup)), strlen(kxup));
}

extern "C" void OPP_ServerInfoConfig(const char *host, uint16_t port) {
    if (host == nullptr) return;
    DB_Set_LoginHost(host);
    DB_Set_LoginPort(port);
}

extern "C" void OPP_ModualInfoConfig(const char *, const char *version) {
    if (version) DB_Set_DeviceFwVer(reinterpret_cast<uint8_t *>(const_cast<char *>(version)), strlen(version));
}

extern "C" uint32_t OPP_GetTimestamp(void) {
    timestamp_increase();
    return get_timestamp();
}

void jyb::manager_reset() {
    store(s_MgrParams.Fsm, static_cast<uint8_t>(FSM_MGR_Idle));
    store(s_MgrParams.EventFunc, static_cast<pEventFunc>(nullptr));
    store(s_MgrParams.RecvFunc, static_cast<pRecvFunc>(nullptr));
    store(s_MgrParams.BroadcastFunc, static_cast<pBroadcastFunc>(nullptr));
}
