// The in-service loop: start reports, heartbeat and the upgrade steps.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FSM_SvrActive_Init = 0,   /* start reports still to be sent */
    FSM_SvrActive_Running = 1 /* one-second ticks: heartbeats and their answers */
} E_SvrActiveFsm;

/* Heartbeat period in seconds: the default, and the least the server may set. */
#define SVR_ACTIVE_HEARTBEAT_DEFAULT 30u
#define SVR_ACTIVE_HEARTBEAT_MIN 31u

void OPP_ServiceActive_Init(void);
/* One pass: the service step, then the firmware, profile and module upgrade
 * steps; the module upgrade step's result. */
int OPP_ServiceActive_Loop(void);
/* A server answer handed on by the session: 1001 clears the unanswered-heartbeat
 * count, 4003 stops the repeated profile-version report; others change nothing.
 * Always 0. */
int OPP_ServiceActive_SvrResult(int32_t sdwCode, uint32_t dwResult, void *p_vArgs);
/* Heartbeat period in seconds from the server; below 31 the period stays. */
void OPP_ServiceActive_SetHeartbeat(uint16_t wHeartBeat);
/* Queues the report `sdwCode` (1000, 4000, 4010) for the cloud; the packer fills
 * in its members. 0, or the packer's negative error with nothing queued. */
int OPP_ServiceActive_Report2Svr(int32_t sdwCode);
void OPP_ServiceActive_SetState(E_SvrActiveFsm tState);
/* The service step: start reports, then heartbeat bookkeeping once a second.
 * 0, or the tick timer's error. */
int OPP_ServiceActive_Normal(void);

#ifdef __cplusplus
}

namespace jyb {

// Back to the state of a fresh start, as a reset would leave it: default
// heartbeat period, no profile announcement seen, counters and timer cleared.
void service_active_reset();
// What the service holds, for tests: the heartbeat period in seconds, the
// heartbeats not answered yet, 1 once a profile announcement was seen.
uint16_t service_active_heartbeat();
uint8_t service_active_unanswered();
uint8_t service_active_profile_noticed();

}  // namespace jyb
#endif
