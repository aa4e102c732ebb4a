// Soft timers: a record embedded in its owner's state and polled from its loop.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t bIsOn;                     /* 1 while running */
    uint32_t dwStartBaseTimeTickByMS;  /* HAL_OS_GetSysTick() at open */
    uint32_t dwTimeoutMs;              /* duration */
} T_SoftTimer;

int SoftTimer_Open(T_SoftTimer *tTmr, uint32_t dwTimeout);
int SoftTimer_Close(T_SoftTimer *tTmr);
int SoftTimer_Pause(T_SoftTimer *tTmr);
int SoftTimer_Restart(T_SoftTimer *tTmr);
/* 0: time is up; -1: not yet; -22: not running (or null). */
int SoftTimer_IsTimeout(T_SoftTimer *tTmr);
/* 0: running; -1: not running. */
int SoftTimer_IsOpen(T_SoftTimer *tTmr);

#ifdef __cplusplus
}
#endif
