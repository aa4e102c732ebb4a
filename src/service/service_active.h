// The in-service loop: start reports, heartbeat and the upgrade steps.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void OPP_ServiceActive_Init(void);
int OPP_ServiceActive_Loop(void);
/* A server answer (1001, 4001, 4011) handed on by the session; always 0. */
int OPP_ServiceActive_SvrResult(int32_t sdwCode, uint32_t dwResult, void *p_vArgs);
/* Heartbeat period in seconds from the server; below 31 the period stays. */
void OPP_ServiceActive_SetHeartbeat(uint16_t wHeartBeat);

#ifdef __cplusplus
}
#endif
