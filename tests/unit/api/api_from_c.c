/* The public header as an application written in C sees it: this file must
 * compile as C11 and link against the library. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "jyb/jyb.h"

static int g_frames;
static uint16_t g_last_len;

static void on_frame(uint8_t *frame, uint16_t len) {
    (void)frame;
    g_frames++;
    g_last_len = len;
}

static void on_event(int event) { (void)event; }

/* Configures the module the way an application does after QYS_SrvStart. */
int app_configure_from_c(void) {
    OPP_RegisterRecvCallback((void *)on_frame);
    OPP_RegisterEventCallback((void *)on_event);
    OPP_BaseInfoConfig("0202000000000000000000000000000001", "00000000000000000000000000000000", "0000000000000000");
    OPP_ServerInfoConfig("127.0.0.1", 9017);
    OPP_ModualInfoConfig("demo", "1.0.0");
    OPP_Write(0x62, 0, NULL, 0);
    return JYB_GetLastError() >= 0 ? 0 : -1;
}

int app_frames_received(void) { return g_frames; }
int app_last_frame_len(void) { return g_last_len; }

/* PWM and watchdog from C. */
int app_pwm_from_c(void) {
    int rc = HAL_PWM_Open(H_PWM_ID_3, 1000, 250);
    if (rc != 0) return rc;
    rc = HAL_PWM_SetDuty(H_PWM_ID_3, 500);
    if (rc != 0) return rc;
    JYB_WDG_Open(5000);
    JYB_WDG_Feed();
    JYB_WDG_Close();
    if (HAL_PWM_Enable(H_PWM_ID_MAX) != -JYB_EINVAL) return -1;
    return HAL_PWM_Close(H_PWM_ID_3);
}
