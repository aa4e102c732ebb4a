/* Watchdog and PWM outputs for the application, and the system layer. */
#ifndef JYB_BOARD_H
#define JYB_BOARD_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System: HAL_SYS_Open releases the debug pins; HAL_SYS_Reset restarts the chip. */
void HAL_SYS_Open(void);
void HAL_SYS_Reset(void);
void HAL_SYS_DelayMs(uint32_t ms);
void HAL_SYS_DelayS(uint32_t s);
void HAL_SYS_Jump(uint32_t Address); /* reserved: does nothing */

/* Watchdog; the timeout is in milliseconds. */
void JYB_WDG_Open(uint32_t timeout_xMs);
void JYB_WDG_Close(void);
void JYB_WDG_Enable(void);
void JYB_WDG_Disable(void);
void JYB_WDG_Feed(void);

/* PWM channels. Every call returns 0, -22 for a channel of 4 or more, and
 * HAL_PWM_Open -28 when it cannot allocate the channel. Periods and pulse
 * widths are in microseconds; calls on a closed channel do nothing. */
typedef enum { H_PWM_ID_0 = 0, H_PWM_ID_1 = 1, H_PWM_ID_2 = 2, H_PWM_ID_3 = 3, H_PWM_ID_MAX = 4 } PwmID_e;

int HAL_PWM_Open(PwmID_e id, uint32_t period_xus, uint32_t pulsewidth_xus);
int HAL_PWM_Close(PwmID_e id);
int HAL_PWM_Enable(PwmID_e id);
int HAL_PWM_Disable(PwmID_e id);
int HAL_PWM_SetDuty(PwmID_e id, uint32_t pulsewidth_xus);

#ifdef __cplusplus
}
#endif

#endif
