// Board and SoC drivers: system control, watchdog and PWM outputs.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A pin of the SoC, as the PWM driver names it. */
typedef int PinName;

void sys_jtag_off(void);
void ota_platform_reset(void);

void watchdog_init(uint32_t timeout_ms);
void watchdog_start(void);
void watchdog_stop(void);
void watchdog_refresh(void);

/* PWM output object; the firmware only allocates it and passes it around. */
typedef struct pwmout_s {
    PinName pin;
    uint32_t period_us;
    uint32_t pulse_us;
    uint8_t running;
    uint8_t initialised;
} pwmout_t;

void pwmout_init(pwmout_t *obj, PinName pin);
void pwmout_free(pwmout_t *obj);
void pwmout_period_us(pwmout_t *obj, int us);
void pwmout_pulsewidth_us(pwmout_t *obj, int us);
void pwmout_start(pwmout_t *obj);
void pwmout_stop(pwmout_t *obj);

#ifdef __cplusplus
}
#endif
