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

/* General-purpose hardware timers. Each object names one of the SoC's timers;
 * two objects on the same timer share it, so starting one replaces the other. */
enum { TIMER0 = 0, TIMER1 = 1, TIMER2 = 2, TIMER3 = 3, TIMER4 = 4 };
typedef void (*gtimer_irq_handler)(uint32_t id);
typedef struct gtimer_s {
    uint32_t timer_id;
    uint32_t duration_us;
    gtimer_irq_handler handler;
    uint32_t hid;
} gtimer_t;

void gtimer_init(gtimer_t *obj, uint32_t tid);
void gtimer_deinit(gtimer_t *obj);
/* The handler is called with `hid` every `duration_us`, from the timer's
 * interrupt: it may only record what has to be done. */
void gtimer_start_periodical(gtimer_t *obj, uint32_t duration_us, void *handler, uint32_t hid);
void gtimer_stop(gtimer_t *obj);

#ifdef __cplusplus
}
#endif
