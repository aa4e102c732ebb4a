// The in-service loop: start reports, heartbeat and the upgrade steps.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void OPP_ServiceActive_Init(void);
int OPP_ServiceActive_Loop(void);

#ifdef __cplusplus
}
#endif
