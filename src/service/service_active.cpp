// The in-service loop: announces the module, keeps the link alive with
// heartbeats, hands a dead link back to network setup, and steps the upgrade
// machines.
#include "service/service_active.h"

#include "cloud/net_pack.h"
#include "connection/connection.h"
#include "core/error.h"
#include "core/log.h"
#include "core/os.h"
#include "core/shared.h"
#include "core/soft_timer.h"
#include "logger.h"
#include "profile/profile_upgrade.h"
#include "routing/ds_ctrl.h"
#include "routing/msg_codes.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "storage/db.h"

namespace {

constexpr uint32_t kTickMs = 1000;
constexpr uint16_t kProfileReportEvery = 10;  // seconds, while no profile is stored
// Four heartbeats unanswered and 10 s more, or a fifth: the link is dead.
constexpr uint8_t kDeadAfterHeartbeats = 4;
constexpr uint16_t kDeadAfterSeconds = 10;
constexpr uint8_t kTimeoutCntMax = 0xFF;

E_SvrActiveFsm s_sdwSvrActiveState = FSM_SvrActive_Init;
T_SoftTimer s_tSvrActiveTimer = {};
uint16_t s_ucSvrActiveSecondCnt = 0;
// The next three are written by the "DsCtrl" task when server frames arrive and
// read by "Mgr". Single loads and stores; the manager's increment of the count
// is one atomic read-modify-write, so an answer that lands meanwhile is kept.
jyb::AtomicField<uint16_t> s_wSvrActiveHeartBeat{SVR_ACTIVE_HEARTBEAT_DEFAULT};
jyb::AtomicField<uint8_t> s_ucSvrActiveTimeoutCnt{0};
jyb::AtomicField<uint8_t> s_ucProfile{0};

bool profile_missing() {
    const char *ver = DB_Get_ProfileVer();
    return ver != nullptr && ver[0] == '0';
}

void report(int32_t code, const char *failed_line) {
    if (OPP_ServiceActive_Report2Svr(code) != 0) LOG_DBG_PRINTF("%s", failed_line);
}

int start() {
    report(MSG_HEARTBEAT, "[SVR Active] Report heartbeat failed!\r\n");
    report(MSG_MODULE_VERSIONS, "[SVR Active] Report fw version failed!\r\n");
    report(MSG_PROFILE_VERSION, "[SVR Active] Report profile version failed!\r\n");
    const int rc = SoftTimer_Open(&s_tSvrActiveTimer, kTickMs);
    if (rc != 0) return rc;
    s_ucSvrActiveSecondCnt = 0;
    s_ucSvrActiveTimeoutCnt.store(0, std::memory_order_relaxed);
    OPP_ServiceActive_SetState(FSM_SvrActive_Running);
    LOG_DBG_PRINTF("[SVR Active] WIFI STATUS: %02x", DB_Get_WifiStatus());
    return jyb::ok();
}

void count_unanswered() {
    // Saturates: a link that stays silent through a long upgrade must still be
    // judged dead when the upgrade ends, not look fresh after a wrap.
    if (s_ucSvrActiveTimeoutCnt.load(std::memory_order_relaxed) < kTimeoutCntMax)
        s_ucSvrActiveTimeoutCnt.fetch_add(1, std::memory_order_relaxed);
}

bool link_dead() {
    const uint8_t unanswered = s_ucSvrActiveTimeoutCnt.load(std::memory_order_relaxed);
    return unanswered > kDeadAfterHeartbeats ||
           (unanswered == kDeadAfterHeartbeats && s_ucSvrActiveSecondCnt >= kDeadAfterSeconds);
}

// The next second counts from the end of the one just counted, not from the
// pass that noticed it: a pass comes up to 50 ms late (more on a busy chip),
// which stretched a 60 s heartbeat period to 63 s and beyond, past what a
// cloud allows. Seconds a stalled task missed are counted on the next passes,
// one a pass; after a stall longer than kCatchUpMs the count starts afresh.
constexpr uint32_t kCatchUpMs = 30000;

int next_second() {
    const uint32_t due = s_tSvrActiveTimer.dwStartBaseTimeTickByMS + kTickMs;
    const uint32_t late = static_cast<uint32_t>(HAL_OS_GetSysTick()) - due;
    const int rc = SoftTimer_Open(&s_tSvrActiveTimer, kTickMs);
    if (rc == 0 && late < kCatchUpMs) s_tSvrActiveTimer.dwStartBaseTimeTickByMS = due;
    return rc;
}

int tick() {
    if (SoftTimer_IsTimeout(&s_tSvrActiveTimer) != 0) return jyb::ok();
    ++s_ucSvrActiveSecondCnt;

    if (s_ucProfile.load(std::memory_order_relaxed) == 0 && profile_missing() &&
        s_ucSvrActiveSecondCnt % kProfileReportEvery == 0) {
        LOG_DBG_PRINTF("[SVR Active] Have not received profile...\r\n");
        report(MSG_PROFILE_VERSION, "[SVR Active] Report profile ver failed!\r\n");
    }

    // At or past the period: a period shortened below the count so far ends now.
    if (s_ucSvrActiveSecondCnt >= s_wSvrActiveHeartBeat.load(std::memory_order_relaxed)) {
        count_unanswered();
        s_ucSvrActiveSecondCnt = 0;
        LOG_DBG_PRINTF("[SVR Active] WIFI STATUS: %02x", DB_Get_WifiStatus());
        report(MSG_HEARTBEAT, "[SVR Active] Report heartbeat failed!\r\n");
    } else if (link_dead() && (DB_Get_WifiStatus() & WIFI_STATUS_UPGRADING) == 0) {
        // During an upgrade the link is left alone and judged again next second.
        OPP_ServiceActive_SetState(FSM_SvrActive_Init);
        jyb::log_printf("[OPP_ServiceActive_Normal] TYPE_ReConnection...\r\n");
        Connection_Config(TYPE_ReConnection);
    }
    return next_second();
}

}  // namespace

extern "C" void OPP_ServiceActive_Init(void) {
    OPP_ServiceActive_SetState(FSM_SvrActive_Init);
    SoftTimer_Close(&s_tSvrActiveTimer);
}

extern "C" int OPP_ServiceActive_Loop(void) {
    OPP_ServiceActive_Normal();
    OPP_OTA_Loop();
    OPP_Profile_Upgrade_Loop();
    return OPP_MOD_OTA_Loop();
}

extern "C" int OPP_ServiceActive_SvrResult(int32_t sdwCode, uint32_t, void *) {
    switch (sdwCode) {
    case MSG_HEARTBEAT_ACK: s_ucSvrActiveTimeoutCnt.store(0, std::memory_order_relaxed); break;
    case MSG_PROFILE_NOTICE:
        jyb::log_printf("Recved profile\r\n");
        s_ucProfile.store(1, std::memory_order_relaxed);
        break;
    default: break;
    }
    return 0;
}

extern "C" void OPP_ServiceActive_SetHeartbeat(uint16_t wHeartBeat) {
    if (wHeartBeat >= SVR_ACTIVE_HEARTBEAT_MIN) s_wSvrActiveHeartBeat.store(wHeartBeat, std::memory_order_relaxed);
}

extern "C" int OPP_ServiceActive_Report2Svr(int32_t sdwCode) {
    // The packer itself rather than OPP_DSCtrl_Pack, which always answers 0:
    // a report that could not be built must be seen as failed here.
    return OPP_NET_Pack(static_cast<uint16_t>(sdwCode), 0, nullptr, 0, FROM_MODULE, TO_CLOUD);
}

extern "C" void OPP_ServiceActive_SetState(E_SvrActiveFsm tState) { s_sdwSvrActiveState = tState; }

extern "C" int OPP_ServiceActive_Normal(void) {
    switch (s_sdwSvrActiveState) {
    case FSM_SvrActive_Init: return start();
    case FSM_SvrActive_Running: return tick();
    }
    LOG_DBG_PRINTF("[SVR Active] Unspected state(%d)!\r\n", static_cast<int>(s_sdwSvrActiveState));
    return 0;
}

namespace jyb {

void service_active_reset() {
    s_sdwSvrActiveState = FSM_SvrActive_Init;
    SoftTimer_Close(&s_tSvrActiveTimer);
    s_ucSvrActiveSecondCnt = 0;
    s_wSvrActiveHeartBeat.store(SVR_ACTIVE_HEARTBEAT_DEFAULT, std::memory_order_relaxed);
    s_ucSvrActiveTimeoutCnt.store(0, std::memory_order_relaxed);
    s_ucProfile.store(0, std::memory_order_relaxed);
}

}  // namespace jyb

uint16_t jyb::service_active_heartbeat() { return s_wSvrActiveHeartBeat.load(std::memory_order_relaxed); }
uint8_t jyb::service_active_unanswered() { return s_ucSvrActiveTimeoutCnt.load(std::memory_order_relaxed); }
uint8_t jyb::service_active_profile_noticed() { return s_ucProfile.load(std::memory_order_relaxed); }
