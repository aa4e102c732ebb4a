// SmartConfig provisioning: credentials decoded from sniffed frames.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FSM_SmartConfig_Init = 0, FSM_SmartConfig_Open = 1, FSM_SmartConfig_Wait = 2, FSM_SmartConfig_MAX = 3 };

/* One SmartConfig step per manager pass; 0. */
int Connection_SmartConfig_Loop(void);
void Connection_SC_SetState(uint8_t ucState);
/* Releases the frame decoder. */
void kelvarn_sc_deinit(void);

#ifdef __cplusplus
}
#endif
