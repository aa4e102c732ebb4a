// Host board controls: what the system, watchdog and PWM drivers were told.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int jtag_off_calls;
    int reset_calls;
    int wdg_initialised;
    uint32_t wdg_timeout_ms;
    int wdg_running;
    int wdg_refreshes;
    int pwm_live_objects; /* pwmout_init without pwmout_free */
} jyb_board_state_t;

jyb_board_state_t jyb_host_board_state(void);

/* The PWM output on a pin, as the driver last set it up. */
typedef struct {
    int initialised;
    int running;
    uint32_t period_us;
    uint32_t pulse_us;
} jyb_pwm_pin_state_t;
jyb_pwm_pin_state_t jyb_host_pwm_pin(int pin);
void jyb_host_board_reset_state(void);
/* What ota_platform_reset does on the host; by default it re-executes the process. */
void jyb_host_set_reset_handler(void (*handler)(void));


/* General-purpose timers. On the host a timer fires only when a test or tool
 * asks: jyb_host_gtimer_poll calls the handler of every running timer whose
 * period has gone by on the kernel tick (once per period passed); jyb-module
 * polls from a thread of its own, as the chip would interrupt. */
typedef struct {
    int running;
    uint32_t duration_us;
    uint32_t hid;
    int starts; /* gtimer_start_periodical calls since the last reset */
    int fires;  /* handler calls */
} jyb_gtimer_state_t;
jyb_gtimer_state_t jyb_host_gtimer_state(uint32_t tid);
/* Number of handler calls made. */
int jyb_host_gtimer_poll(void);

#ifdef __cplusplus
}
#endif
