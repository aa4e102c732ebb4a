// Authentication and login: from stored router credentials to a cloud link in
// service. One state machine stepped by network setup on every manager pass,
// with the results of the login and link requests handed over by the task
// that receives cloud frames, and a progress broadcast to the provisioning app.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FSM_Auth_Router = 0,     /* join the router (or find it joined) */
    FSM_Auth_SynTime = 1,    /* network time, before the first login since power-on */
    FSM_Auth_Login = 2,      /* login request and its answer, with back-off */
    FSM_Auth_ConnectSvr = 3, /* link request to the server the login named */
    FSM_Auth_MAX = 4
} E_AuthFsm;

typedef enum { FSM_Router_Init = 0, FSM_Router_Connect = 1 } E_RouterFsm;
typedef enum { FSM_Login_Init = 0, FSM_Login_On = 1, FSM_Login_Pack = 2, FSM_Login_Wait = 3 } E_LoginFsm;
typedef enum { FSM_ConnSvr_Init = 0, FSM_ConnSvr_Pack = 1, FSM_ConnSvr_Wait = 2 } E_ConnSvrFsm;

/* Timings of the machine, in ms. */
#define AUTH_LOGIN_ANSWER_MS 10000u  /* wait for the login answer */
#define AUTH_LINK_ANSWER_MS 10000u   /* the link step's time to get a link answer */
#define AUTH_BACKOFF_SHORT_MS 60000u /* the first three back-offs */
#define AUTH_BACKOFF_LONG_MS 600000u /* every further one */
#define AUTH_BACKOFF_SHORT_COUNT 3u

/* Progress broadcast to the app: UDP to 255.255.255.255. */
#define AUTH_BROADCAST_PORT 58899u
#define AUTH_BROADCAST_TICK_PASSES 20u /* a tick every 19 passes after the first */
#define AUTH_BROADCAST_TICKS 120u      /* a message on every second tick */

/* One step. The router step's and the time step's results (-1 while they do
 * not succeed); 0 otherwise. */
int Connection_Auth_Loop(void);
/* Starts afresh: broadcast stopped (socket closed, callback unregistered),
 * sequence 0, all states at their first step. */
void Connection_Auth_Init(void);
/* All states at their first step. */
void Connection_Auth_DeInit(void);
/* E_AuthFsm; FSM_Auth_Login also puts the login step at FSM_Login_Init. */
void Connection_Auth_SetState(uint8_t State);
void Connection_Login_SetState(uint8_t State);
void Connection_ConnSvr_SetState(uint8_t State);
void Connection_Router_SetState(uint8_t State);
/* 1 once a login request was sent since power-on. */
void Connection_SetFirstLogin(uint8_t State);
/* 1 while no login request was sent since power-on, else 0. */
uint8_t Connection_IsFirstLogin(void);
/* 1 while the credentials in use come from a provisioning not yet at its login. */
void Connection_SetNetcfgState(uint8_t State);
/* Back-off between login attempts given by the server, in ms; 0 restores the
 * built-in back-offs. Any task. */
void Connection_SetAuthInterval(uint16_t IntervalTime);
/* 0 none, 1 login request outstanding, 2 link request outstanding. */
uint8_t Connection_Get_AuthSocketState(void);
/* Result of the login (1003) or link (1005) answer, 0 = success; always 0.
 * Any task; other codes change nothing ("CMD error" reported). */
int Connection_SetAuthResult(int32_t sdwCode, uint32_t dwResult, void *pvargs);
/* New router credentials: the SSID is stored for 1 to 31 bytes, the password
 * for 1 to 63; anything else leaves the stored value. Always 0. */
int Connection_Set_RouterInfo(char *pcSsid, int32_t sdwSsidLen, char *pcPasswd, int32_t sdwPasswdLen);
/* Registers the progress broadcast as the manager's broadcast callback; 0. */
int Auth_LocalBroadcast_Open(void);
/* The manager's broadcast callback: one broadcast step per manager pass. */
void NetCfgResultBroadcast(void);

#ifdef __cplusplus
}

namespace jyb {

// Back to the state of power-on, as a reset would leave it: no login sent yet,
// no provisioning, no server interval, counters, flags and timers cleared,
// broadcast stopped.
void connection_auth_reset();
// What the login machine holds, for tests: 0 no answer or a failed one, 1 login
// succeeded, 2 link succeeded; the interval the server asked for (ms).
uint8_t connection_auth_flag();
uint16_t connection_auth_interval();

}  // namespace jyb
#endif
