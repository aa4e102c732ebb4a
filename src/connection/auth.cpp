// The login state machine: router, network time, login, link, then service;
// and the progress broadcast to the app that provisioned the module.
#include "connection/auth.h"

#include <stdio.h>

#include "cloud/net_link.h"
#include "cloud/net_object.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "connection/internal/ntp.h"
#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/soft_timer.h"
#include "hal/socket.h"
#include "hal/wifi.h"
#include "logger.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "routing/msg_codes.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

// Manager task only, except the two the receiving task writes.
uint8_t s_ucAuthFsm = FSM_Auth_Router;
// Each step keeps its own position between passes. Only the login position is rewound by
// Connection_Auth_SetState; the others stay where they were until their own code or
// Connection_Auth_DeInit moves them.
uint8_t s_ucRouterFsm = FSM_Router_Init;
uint8_t s_ucLoginFsm = FSM_Login_Init;
uint8_t s_ucConnSvrFsm = FSM_ConnSvr_Init;
// Written by the receiving task through Connection_SetAuthResult and cleared by link_opened. A
// refusal stores the same 0 as no answer.
jyb::AtomicField<uint8_t> s_cAuthFlag{0};  // 0 none or failure, 1 login succeeded, 2 link succeeded
// Tells which answer counts. Both waiting steps test it together with s_cAuthFlag, and in
// FSM_Login_Wait it also tells a back-off (0) from a wait for the answer (1).
uint8_t s_ucSocketState = 0;          // 0 none, 1 login request sent, 2 link request sent
uint8_t s_ucLoginTimeoutCnt = 0;
// Set by a provisioning. It makes the router step open the broadcast and lets the next login skip
// its back-off, after which FSM_Login_Init clears it.
uint8_t s_IsNetcfg = 0;
// Stays 0 until a login request has been sent, so Connection_IsFirstLogin returns the inverse of
// this value.
uint8_t s_FirstLogin = 0;
jyb::AtomicField<uint16_t> s_AuthInterval{0};
T_SoftTimer s_tLoginTimer = {};
// The link step's own limit, from the login's success to the link answer.
T_SoftTimer s_tLinkTimer = {};

uint8_t s_broadcastState = 0;  // 0 open, 1 sending, 2 closing
// Passes since the last tick, counted from 1; 0 makes the first tick due at once.
uint16_t s_broadcastInterval = 0;
uint16_t s_broadcastTimecnt = 0;
uint8_t s_ucSeq = 0;
// Owned from the open in broadcast state 0 until state 2 or Connection_Auth_Init closes it; null
// otherwise.
P_SocketHandle s_broadcasthdl = nullptr;
T_Object *s_broadcastObj = nullptr;

constexpr uint8_t kLoginSucceeded = 1;
constexpr uint8_t kLinkSucceeded = 2;
constexpr uint8_t kLoginSent = 1;
constexpr uint8_t kLinkSent = 2;

void report(const char *text) { OPP_Print(9, 1, 1, text); }

// WifiStatus is written back only when the bit really changes.
void set_status_bit(uint8_t bit, bool on) {
    const uint8_t now = DB_Get_WifiStatus();
    const uint8_t next = on ? static_cast<uint8_t>(now | bit) : static_cast<uint8_t>(now & ~bit);
    if (next != now) DB_Set_WifiStatus(next);
}

uint8_t server_sock_type() { return static_cast<uint8_t>(DB_Get_ServerSockType()); }

// A new server. (A frame half-received from the previous one is dropped by
// the receiving task: closing the old socket marked the end of its bytes.)
void link_opened() {
    // An answer counts only for the request sent on this link.
    s_cAuthFlag.store(0);
}

// Harmless when repeated: the pointer is cleared after the release, so an object is never released
// twice.
void stop_broadcast_object() {
    if (s_broadcastObj == nullptr) return;
    Object_deinit(s_broadcastObj);
    s_broadcastObj = nullptr;
}

// ---- router ------------------------------------------------------------------

int Auth_ConnRouter_Process() {
    switch (s_ucRouterFsm) {
    case FSM_Router_Init:
        set_status_bit(WIFI_STATUS_LOGGED_IN, false);
        set_status_bit(WIFI_STATUS_LINK_UP, false);
        // The bind flag is set once a link has succeeded. Without it the join is carried out even
        // if the module already has an address.
        if (HAL_Wifi_RouterIp() && DB_Get_BindFlag() != 0) {
            // Joined and bound already: neither a join nor the time is needed.
            set_status_bit(WIFI_STATUS_ROUTER_JOINED, true);
            Connection_Auth_SetState(FSM_Auth_Login);
        } else {
            set_status_bit(WIFI_STATUS_ROUTER_JOINED, false);
            s_ucRouterFsm = FSM_Router_Connect;
        }
        return jyb::ok();
    case FSM_Router_Connect: {
        jyb::log_printf("DB_Get_systemState()=%d\r\n", static_cast<int>(DB_Get_systemState()));
        DB_Set_systemState(SYS_STATE_ROUTER_LINK);
        // A failed join leaves the step at FSM_Router_Connect, so the next pass tries again.
        if (HAL_WIFI_ConnectedRouter(DB_Get_RouterSSID(), DB_Get_RouterPWD()) != 0) {
            set_status_bit(WIFI_STATUS_ROUTER_JOINED, false);
            jyb::log_printf("[OPP AUTH] Connect router failed!!!\r\n");
            return jyb::fail(JYB_EFAIL);
        }
        set_status_bit(WIFI_STATUS_ROUTER_JOINED, true);
        jyb::log_printf("DB_Get_BindState() = %d\r\n", DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN);
        jyb::log_printf("Connection_IsNetcfgState() = %d\r\n", s_IsNetcfg);
        // This must come before the login step, whose first pass clears s_IsNetcfg.
        if (s_IsNetcfg != 0) Auth_LocalBroadcast_Open();
        Connection_Auth_SetState(Connection_IsFirstLogin() ? FSM_Auth_SynTime : FSM_Auth_Login);
        return jyb::ok();
    }
    default:
        return jyb::ok();
    }
}

// ---- network time ----------------------------------------------------------------

int Auth_SynTime_Process() {
    DB_Set_systemState(SYS_STATE_TIME_ASYN);
    // On failure the state does not change: the time is asked for again on the next pass, and no
    // login starts until it has been obtained.
    const int r = NTP_GetTimeStamp();
    if (r == 0) {
        Connection_Auth_SetState(FSM_Auth_Login);
        return jyb::ok();
    }
    jyb::log_printf("FSM_Auth_SynTime :ntp failed!\r\n");
    report("get NTP time failed ");
    return r;
}

// ---- login -------------------------------------------------------------------

// The wait before a repeated login: the server's interval, else 60 s three
// times, then 600 s until a login succeeds.
uint32_t backoff_ms() {
    const uint16_t server = s_AuthInterval.load();
    // The server's interval leaves the counter alone, so short back-offs not yet used remain
    // available if the interval returns to 0.
    if (server != 0) return server;
    // Example: the first three calls return 60000 and raise the counter to 1, 2 and 3; the fourth
    // finds 3 < 3 false and returns 600000, as do later calls until a login success clears the
    // counter.
    if (s_ucLoginTimeoutCnt < AUTH_BACKOFF_SHORT_COUNT) {
        ++s_ucLoginTimeoutCnt;
        return AUTH_BACKOFF_SHORT_MS;
    }
    return AUTH_BACKOFF_LONG_MS;
}

// One timer and one waiting step serve two purposes. After FSM_Login_Init the timer measures the
// back-off and its end leads to FSM_Login_On; after FSM_Login_On it measures the answer time and
// its end leads back to FSM_Login_Init.
int Auth_Login_Process() {
    switch (s_ucLoginFsm) {
    case FSM_Login_Init:
        OPP_NET_ClientClose();
        s_ucSocketState = 0;
        DB_Set_systemState(SYS_STATE_LOGIN);
        // The first login and one with newly provisioned credentials go out at once. Every other
        // entry, including the return after a link timeout, waits first.
        if (Connection_IsFirstLogin() != 0 || s_IsNetcfg != 0) {
            s_ucLoginFsm = FSM_Login_On;
        } else {
            SoftTimer_Open(&s_tLoginTimer, backoff_ms());
            s_ucLoginFsm = FSM_Login_Wait;
        }
        if (s_IsNetcfg != 0) Connection_SetNetcfgState(0);
        break;
    case FSM_Login_On:
        // A server that cannot be reached is tried again on the next pass.
        if (OPP_NET_ClientOpen(DB_Get_LoginHost(), DB_Get_LoginPort(), server_sock_type()) != 0) break;
        // The flag is cleared before the request goes out; clearing it afterwards could wipe out
        // an answer that had already arrived.
        link_opened();
        OPP_DSCtrl_Pack(MSG_LOGIN, 0, nullptr, 0, FROM_MODULE, TO_CLOUD);
        s_ucSocketState = kLoginSent;
        s_ucLoginFsm = FSM_Login_Wait;
        SoftTimer_Open(&s_tLoginTimer, AUTH_LOGIN_ANSWER_MS);
        // Reached only after a successful connect, so failed connects do not use up the first
        // login. From here on, the router step skips network time and a repeated login has to back
        // off.
        Connection_SetFirstLogin(1);
        break;
    case FSM_Login_Wait:
        // SoftTimer_IsTimeout gives 0 once the time is up. The timeout is tested before the
        // answer, so a success first seen on the pass after expiry is not used. A refusal also
        // waits out the 10 s: with the first built-in back-off, the next attempt comes about 70 s
        // after the request.
        if (SoftTimer_IsTimeout(&s_tLoginTimer) == 0) {
            if (s_ucSocketState == kLoginSent) {
                // No answer, or a refusal: back off before the next attempt.
                jyb::log_printf("Login timeout...\r\n");
                s_ucLoginFsm = FSM_Login_Init;
            } else {
                s_ucLoginFsm = FSM_Login_On;  // the back-off is over
            }
        } else if (s_ucSocketState == kLoginSent && s_cAuthFlag.load() == kLoginSucceeded) {
            SoftTimer_Close(&s_tLoginTimer);
            // The link step opens its own connection, to the link host and port, so the login
            // connection ends here.
            OPP_NET_ClientClose();
            set_status_bit(WIFI_STATUS_LOGGED_IN, true);
            s_ucLoginTimeoutCnt = 0;
            // Until the link request is sent, this deadline limits the repeated connect attempts
            // in FSM_ConnSvr_Init; sending the request restarts it.
            SoftTimer_Open(&s_tLinkTimer, AUTH_LINK_ANSWER_MS);
            Connection_Auth_SetState(FSM_Auth_ConnectSvr);
        }
        break;
    default:
        break;
    }
    return jyb::ok();
}

// ---- link --------------------------------------------------------------------

// No link within its time: the session the login gave is abandoned and a new
// login follows after the usual back-off.
void link_timed_out() {
    jyb::log_printf("Link timeout...\r\n");
    SoftTimer_Close(&s_tLinkTimer);
    set_status_bit(WIFI_STATUS_LOGGED_IN, false);
    // Connection_Auth_SetState rewinds only the login step. Left at FSM_ConnSvr_Wait, the link
    // step would wait after the next login without ever sending its request.
    s_ucConnSvrFsm = FSM_ConnSvr_Init;
    Connection_Auth_SetState(FSM_Auth_Login);
}

int Auth_ConnectionSvr_Process() {
    switch (s_ucConnSvrFsm) {
    case FSM_ConnSvr_Init:
        DB_Set_systemState(SYS_STATE_LINK);
        if (OPP_NET_ClientOpen(DB_Get_LinkHost(), DB_Get_LinkPort(), server_sock_type()) == 0) {
            link_opened();
            s_ucSocketState = kLinkSent;
            OPP_DSCtrl_Pack(MSG_LINK, 0, nullptr, 0, FROM_MODULE, TO_CLOUD);
            // The answer has its 10 s from the request: a connect that took
            // long must not eat the server's time to answer.
            SoftTimer_Open(&s_tLinkTimer, AUTH_LINK_ANSWER_MS);
            s_ucConnSvrFsm = FSM_ConnSvr_Wait;
        } else {
            jyb::log_printf("Open SvrSocket Failed!!!\r\n");
            // The step stays at FSM_ConnSvr_Init and connects again on each pass until the time
            // counted from the login's success is up.
            if (SoftTimer_IsTimeout(&s_tLinkTimer) == 0) link_timed_out();
        }
        break;
    case FSM_ConnSvr_Wait:
        // Here the answer is tested before the timeout, so a success that has arrived still counts
        // if the time has just run out. A refusal leaves the flag at 0 and ends in the timeout.
        if (s_ucSocketState == kLinkSent && s_cAuthFlag.load() == kLinkSucceeded) {
            SoftTimer_Close(&s_tLinkTimer);
            set_status_bit(WIFI_STATUS_LINK_UP, true);
            // Set before the save that follows it; FSM_Router_Init reads this flag to decide
            // whether the join can be skipped.
            DB_Set_BindFlag(1);
            OPP_Store_Save();
            OPP_Manager_SetState(FSM_MGR_SvrActive);
            DB_Set_systemState(SYS_STATE_NORMAL);
            // Rewound so that the next entry sends a new link request instead of waiting on the
            // old one.
            s_ucConnSvrFsm = FSM_ConnSvr_Init;
        } else if (SoftTimer_IsTimeout(&s_tLinkTimer) == 0) {
            link_timed_out();
        } else {
            jyb::log_printf("Wait Link Ack....!!!");
        }
        break;
    default:
        report("s_ucConnSvrFsm error");
        break;
    }
    return jyb::ok();
}

// ---- progress broadcast --------------------------------------------------------

struct Progress {
    int32_t step;
    int32_t result;
};

// What the app is told for each system state. Before the join (idle,
// provisioning) there is no progress to tell: nothing is sent then.
bool progress_of(uint8_t state, Progress *p) {
    // Result 2 goes with a login or link under way, 1 with its fault state. Joining and fetching
    // the time both report step 1, and service reports step 5.
    switch (state) {
    case SYS_STATE_ROUTER_LINK:
    case SYS_STATE_TIME_ASYN: *p = {1, 0}; return true;
    case SYS_STATE_LOGIN: *p = {2, 2}; return true;
    case SYS_STATE_LOGIN_FAULT: *p = {2, 1}; return true;
    case SYS_STATE_LINK: *p = {3, 2}; return true;
    case SYS_STATE_LINK_FAULT: *p = {3, 1}; return true;
    case SYS_STATE_NORMAL: *p = {5, 0}; return true;
    default: return false;
    }
}

// {"step":S,"result":R,"sequence":Q,"deviceId":"D","MAC":"M"}; 0 or -1.
int build_progress(T_Object *obj, Progress p, int32_t seq) {
    uint8_t mac[6];
    if (HAL_WIFI_GetMacAddr(mac) != 0) return -1;
    // Six pairs of hex digits and five colons make 17 characters, plus the terminator.
    char mac_text[18];
    snprintf(mac_text, sizeof mac_text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    // The chain stops at the first call that fails. The object may then hold part of a message,
    // which the caller releases without sending.
    if (set_obj_start(obj) != 0 || set_objs(obj, "step", &p.step, OBJ_TYPE_INT) != 0 || set_comma(obj) != 0 ||
        set_objs(obj, "result", &p.result, OBJ_TYPE_INT) != 0 || set_comma(obj) != 0 ||
        set_objs(obj, "sequence", &seq, OBJ_TYPE_INT) != 0 || set_comma(obj) != 0 ||
        set_obj_deviceId(obj, get_devId()) != 0 || set_comma(obj) != 0 ||
        set_objs(obj, "MAC", mac_text, OBJ_TYPE_STRING) != 0 || set_obj_end(obj) != 0)
        return -1;
    return 0;
}

// Builds, sends and releases one message within a single call, so no object is kept between ticks.
void Auth_Broadcast_ToAPP() {
    s_broadcastObj = Object_init(128);
    if (s_broadcastObj == nullptr) return;  // this message is skipped
    Progress p{};
    // Copied before the counter moves on, so the test for the first message below still sees the
    // number that was sent. The counter itself wraps from 255 to 0.
    const int32_t seq = s_ucSeq;
    // A state without progress or a failed build sends nothing and uses up no sequence number.
    if (progress_of(DB_Get_systemState(), &p) && build_progress(s_broadcastObj, p, seq) == 0) {
        ++s_ucSeq;
        HAL_Socket_Write(s_broadcasthdl, reinterpret_cast<uint8_t *>(s_broadcastObj->buf),
                         static_cast<uint32_t>(s_broadcastObj->buf_len));
        if (seq == 0) json_show_by_len(s_broadcastObj->buf, s_broadcastObj->buf_len);
    }
    stop_broadcast_object();
}

}  // namespace

extern "C" {

int Connection_Auth_Loop(void) {
    switch (s_ucAuthFsm) {
    case FSM_Auth_Router: return Auth_ConnRouter_Process();
    case FSM_Auth_SynTime: return Auth_SynTime_Process();
    case FSM_Auth_Login: return Auth_Login_Process();
    case FSM_Auth_ConnectSvr: return Auth_ConnectionSvr_Process();
    default:
        report("error");
        return jyb::ok();
    }
}

// Leaves s_IsNetcfg, s_FirstLogin, the server's interval and the back-off counter alone.
// Connection_ConfigInit relies on this: it marks the provisioning first and reaches this function
// afterwards through OPP_Connection_Init.
void Connection_Auth_Init(void) {
    s_ucSeq = 0;
    OPP_Manager_RegisterBroadcastCallback(nullptr);
    stop_broadcast_object();
    s_broadcastInterval = 0;
    s_broadcastState = 0;
    if (s_broadcasthdl != nullptr) {
        HAL_Socket_Close(s_broadcasthdl);
        LOG_DBG_PRINTF("Netconfig broadcast closed by others.");
        s_broadcasthdl = nullptr;
    }
    s_broadcastTimecnt = 0;
    Connection_Auth_DeInit();
}

// Does not touch the broadcast, which can therefore go on reporting after network setup has been
// left.
void Connection_Auth_DeInit(void) {
    s_ucAuthFsm = FSM_Auth_Router;
    s_ucRouterFsm = FSM_Router_Init;
    s_ucLoginFsm = FSM_Login_Init;
    s_ucConnSvrFsm = FSM_ConnSvr_Init;
    SoftTimer_Close(&s_tLinkTimer);
}

void Connection_Auth_SetState(uint8_t State) {
    s_ucAuthFsm = State;
    // After a successful login the step still stands at FSM_Login_Wait; without this rewind a new
    // login would begin in the middle of the old one.
    if (State == FSM_Auth_Login) s_ucLoginFsm = FSM_Login_Init;
}

void Connection_Login_SetState(uint8_t State) { s_ucLoginFsm = State; }
void Connection_ConnSvr_SetState(uint8_t State) { s_ucConnSvrFsm = State; }
void Connection_Router_SetState(uint8_t State) { s_ucRouterFsm = State; }

void Connection_SetFirstLogin(uint8_t State) {
    if (s_FirstLogin != State) s_FirstLogin = State;
}

uint8_t Connection_IsFirstLogin(void) { return s_FirstLogin == 0 ? 1 : 0; }

void Connection_SetNetcfgState(uint8_t State) {
    if (s_IsNetcfg != State) s_IsNetcfg = State;
}

void Connection_SetAuthInterval(uint16_t IntervalTime) { s_AuthInterval.store(IntervalTime); }

uint8_t Connection_Get_AuthSocketState(void) { return s_ucSocketState; }

// Only records the result; the state machine acts on it in a later pass, so no state is changed
// from the calling task.
int Connection_SetAuthResult(int32_t sdwCode, uint32_t dwResult, void *) {
    switch (sdwCode) {
    case MSG_LOGIN_ACK:
        if (dwResult == 0) {
            s_cAuthFlag.store(kLoginSucceeded);
            jyb::log_printf("[Connection_SetAuthResult] Login success\r\n");
        } else {
            jyb::log_printf("[Connection_SetAuthResult] Login failed!\r\n");
            s_cAuthFlag.store(0);
        }
        break;
    case MSG_LINK_ACK:
        if (dwResult == 0) {
            jyb::log_printf("[Connection_SetAuthResult] Link success!\r\n");
            s_cAuthFlag.store(kLinkSucceeded);
        } else {
            jyb::log_printf("[Connection_SetAuthResult] Link failed!\r\n");
            s_cAuthFlag.store(0);
        }
        break;
    default:
        report("CMD error");
        break;
    }
    return jyb::ok();
}

// The two values are checked independently: with an SSID of 32 bytes and a password of 8, only the
// password is stored.
int Connection_Set_RouterInfo(char *pcSsid, int32_t sdwSsidLen, char *pcPasswd, int32_t sdwPasswdLen) {
    if (pcSsid != nullptr && sdwSsidLen >= 1 && sdwSsidLen <= 31)
        DB_Set_RouterSSID(reinterpret_cast<uint8_t *>(pcSsid), sdwSsidLen);
    if (pcPasswd != nullptr && sdwPasswdLen >= 1 && sdwPasswdLen <= 63)
        DB_Set_RouterPWD(reinterpret_cast<uint8_t *>(pcPasswd), sdwPasswdLen);
    return jyb::ok();
}

int Auth_LocalBroadcast_Open(void) {
    // Only registers the callback; the socket is opened when the manager first calls it.
    OPP_Manager_RegisterBroadcastCallback(reinterpret_cast<void *>(&NetCfgResultBroadcast));
    return jyb::ok();
}

void NetCfgResultBroadcast(void) {
    switch (s_broadcastState) {
    case 0:
        // If the open fails, the state stays 0 and the next pass tries again.
        s_broadcasthdl = HAL_Socket_Open(HAL_Socket_Convert2IpString(0xFFFFFFFFu), AUTH_BROADCAST_PORT,
                                         SOCKET_CLIENT, SOCKET_UDP);
        if (s_broadcasthdl != nullptr) {
            LOG_DBG_PRINTF("Netconfig broadcast opened.\r\n");
            s_broadcastState = 1;
        }
        break;
    case 1:
        // At 0 the tick is immediate. After that the counter runs from 1, passes 2 to 19 leave
        // here, and reaching 20 gives the next tick, 19 passes after the last.
        if (s_broadcastInterval != 0 && ++s_broadcastInterval < AUTH_BROADCAST_TICK_PASSES) break;
        s_broadcastInterval = 1;
        // Starting from 0, ticks 0, 2, 4 up to 118 send, which makes 60 messages in 120 ticks.
        if (s_broadcastTimecnt % 2 == 0) {
            Auth_Broadcast_ToAPP();
            LOG_DBG_PRINTF("Netconfig broadcast...\r\n");
        }
        if (++s_broadcastTimecnt >= AUTH_BROADCAST_TICKS) s_broadcastState = 2;
        break;
    case 2:
        s_broadcastInterval = 0;
        s_broadcastState = 0;
        HAL_Socket_Close(s_broadcasthdl);
        s_broadcasthdl = nullptr;
        // Ends the calls from the manager; another broadcast needs Auth_LocalBroadcast_Open again.
        OPP_Manager_RegisterBroadcastCallback(nullptr);
        LOG_DBG_PRINTF("Netconfig broadcast closed.");
        break;
    default:
        break;
    }
}

}  // extern "C"

namespace jyb {

void connection_auth_reset() {
    // Stops the broadcast and rewinds the steps; the lines below clear what Connection_Auth_Init
    // deliberately keeps across a new configuration.
    Connection_Auth_Init();
    s_cAuthFlag.store(0);
    s_ucSocketState = 0;
    s_ucLoginTimeoutCnt = 0;
    s_IsNetcfg = 0;
    s_FirstLogin = 0;
    s_AuthInterval.store(0);
    SoftTimer_Close(&s_tLoginTimer);
}

}  // namespace jyb

uint8_t jyb::connection_auth_flag() { return s_cAuthFlag.load(); }
uint16_t jyb::connection_auth_interval() { return s_AuthInterval.load(); }
