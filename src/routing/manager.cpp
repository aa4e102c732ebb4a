// The manager's state machine and the application's API.
#include "routing/manager.h"

#include <string.h>

#include "cloud/session.h"
#include "connection/connection.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/shared.h"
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

}  // namespace

// Hands out the live object, not a copy. Other tasks use the same fields, so access through this
// pointer needs the atomic view as well.
extern "C" P_MgrHandle OPP_Manager_GetGandle(void) { return &s_MgrParams; }

// Clears the three callbacks before anything else, so an application has to register its own after
// this call or they are lost. The machine is left idle; it moves on only through a later state
// change.
extern "C" int OPP_Manager_Config(void) {
    jyb::atomic_view(s_MgrParams.Fsm).store(static_cast<uint8_t>(FSM_MGR_Idle), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.EventFunc).store(static_cast<pEventFunc>(nullptr), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.RecvFunc).store(static_cast<pRecvFunc>(nullptr), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.BroadcastFunc).store(static_cast<pBroadcastFunc>(nullptr), std::memory_order_release);
    // The store comes first because the profile's power-on check reads the record that the store
    // restores.
    if (OPP_Store_PowerOn() == 0) {
        jyb::profile_power_on();  // no profile when its last rewrite was cut
    } else {
        jyb::atomic_view(s_MgrParams.Fsm).store(static_cast<uint8_t>(FSM_MGR_Idle), std::memory_order_release);
    }
    jyb::log_printf("[FSM_MGR_PowerOn]...\r\n");
    return jyb::ok();
}

// One pass of the manager. The state's step supplies the return value, but an error from it does
// not stop the store's step or the broadcast callback.
extern "C" int OPP_Manager_Loop(void) {
    int rc = 0;
    // Configuration requests and provisioning timeouts from other tasks are
    // carried out here, between two steps.
    jyb::connection_run_requests();
    // The state is read once per pass, so a change made during the step selects a different step
    // only on the next pass. Idle has no step and yields 0.
    switch (jyb::atomic_view(s_MgrParams.Fsm).load(std::memory_order_acquire)) {
    case FSM_MGR_Connection: rc = OPP_Connection_Loop(); break;
    case FSM_MGR_SvrActive: rc = OPP_ServiceActive_Loop(); break;
    default: break;
    }
    OPP_Store_Loop();
    // The pointer is loaded once into a local: testing and calling the field separately could call
    // null if another task cleared it in between.
    if (pBroadcastFunc f = jyb::atomic_view(s_MgrParams.BroadcastFunc).load(std::memory_order_acquire)) f();
    return rc;
}

// Asking for the current state returns at once, so it does not restart a running connection.
// Otherwise the connection is torn down before the new state is stored, and the new state's setup
// runs last.
extern "C" int OPP_Manager_SetState(T_ManagerFsm fsm) {
    const uint8_t now = jyb::atomic_view(s_MgrParams.Fsm).load(std::memory_order_acquire);
    if (now == fsm) return 0;
    if (now == FSM_MGR_Connection) OPP_Connection_DeInit();
    jyb::atomic_view(s_MgrParams.Fsm).store(static_cast<uint8_t>(fsm), std::memory_order_release);
    if (fsm == FSM_MGR_Connection) OPP_Connection_Init();
    if (fsm == FSM_MGR_SvrActive) OPP_ServiceActive_Init();
    return 0;
}

// The pointer arrives untyped, so the compiler cannot check it: the function must match
// pBroadcastFunc exactly. Null switches the callback off.
extern "C" void OPP_Manager_RegisterBroadcastCallback(void *pFunc) {
    jyb::atomic_view(s_MgrParams.BroadcastFunc).store(reinterpret_cast<pBroadcastFunc>(pFunc), std::memory_order_release);
}

// Called while the outgoing queue is drained, with the queued record's own buffer. That record is
// deleted right afterwards, so a callback must copy whatever it wants to keep.
extern "C" void OPP_Manager_Recv(uint8_t *pBuf, int Len) {
    if (pRecvFunc f = jyb::atomic_view(s_MgrParams.RecvFunc).load(std::memory_order_acquire)) f(pBuf, static_cast<uint16_t>(Len));
}

extern "C" void OPP_Manager_SetEvent(int Event) {
    if (pEventFunc f = jyb::atomic_view(s_MgrParams.EventFunc).load(std::memory_order_acquire)) f(Event);
}

// ---- the application's API ----------------------------------------------------

extern "C" void OPP_RegisterRecvCallback(void *pFunc) {
    jyb::atomic_view(s_MgrParams.RecvFunc).store(reinterpret_cast<pRecvFunc>(pFunc), std::memory_order_release);
}

extern "C" void OPP_RegisterEventCallback(void *pFunc) {
    jyb::atomic_view(s_MgrParams.EventFunc).store(reinterpret_cast<pEventFunc>(pFunc), std::memory_order_release);
}

// Builds a serial frame and puts it in the incoming queue as if a module had sent it. The control
// loop unpacks it later, so the request has not been carried out when this returns.
extern "C" void OPP_Write(int code, uint8_t resullt, void *pBuf, int Len) {
    // A length of 0 with a null buffer is valid and gives a frame without data. Negative lengths
    // must stop here: -1 converted to size_t plus 8 would wrap to a 7-byte buffer.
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
    // The queue stores its own copy, so the local frame may be released on return.
    OPP_DSCtrl_DataIn(frame.get(), n, FROM_MODULE, TO_UNKOWN);
}

// Goes through the queue like any other command, so the application's task does not run the
// configuration itself. The argument is ignored.
extern "C" void OPP_Connection_Config(int) { OPP_Write(MSG_DEV_NET_CONFIG, 0, nullptr, 0); }

extern "C" void OPP_BaseInfoConfig(const char *deviceId, const char *pin, const char *kxup) {
    // Each value is checked by its setter (exact lengths); a refused one is skipped.
    if (deviceId) DB_Set_DeviceID(reinterpret_cast<uint8_t *>(const_cast<char *>(deviceId)), strlen(deviceId));
    if (pin) DB_Set_PINCode(reinterpret_cast<uint8_t *>(const_cast<char *>(pin)), strlen(pin));
    if (kxup) DB_Set_KXUP(reinterpret_cast<uint8_t *>(const_cast<char *>(kxup)), strlen(kxup));
}

// Without a host the port is not stored either.
extern "C" void OPP_ServerInfoConfig(const char *host, uint16_t port) {
    if (host == nullptr) return;
    DB_Set_LoginHost(host);
    DB_Set_LoginPort(port);
}

extern "C" void OPP_ModualInfoConfig(const char *, const char *version) {
    if (version) DB_Set_DeviceFwVer(reinterpret_cast<uint8_t *>(const_cast<char *>(version)), strlen(version));
}

// Advances the clock before reading it, so the result includes this call's update.
extern "C" uint32_t OPP_GetTimestamp(void) {
    timestamp_increase();
    return get_timestamp();
}

// Resets the same four fields as the configuration call, but leaves the store and the profile
// alone.
void jyb::manager_reset() {
    jyb::atomic_view(s_MgrParams.Fsm).store(static_cast<uint8_t>(FSM_MGR_Idle), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.EventFunc).store(static_cast<pEventFunc>(nullptr), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.RecvFunc).store(static_cast<pRecvFunc>(nullptr), std::memory_order_release);
    jyb::atomic_view(s_MgrParams.BroadcastFunc).store(static_cast<pBroadcastFunc>(nullptr), std::memory_order_release);
}
