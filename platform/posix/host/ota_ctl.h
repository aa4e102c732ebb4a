// Host controls of the firmware-upgrade slot: which image the next start would
// take, and a failing selection. Not part of the firmware's platform API.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The area of the host flash that receives a new image. */
#define JYB_HOST_OTA_AREA_ADDR 0x80000u
#define JYB_HOST_OTA_AREA_SIZE 0x7B000u /* up to the profile area at 0xFB000 */

typedef struct {
    uint32_t selected_len; /* bytes of the image the next start takes; 0: the running firmware */
    int select_calls;      /* ota_platform_image_select calls, withdrawals included */
} jyb_ota_state_t;

jyb_ota_state_t jyb_host_ota_state(void);
/* The next selection of an image (dwLen > 0) fails; withdrawals still work. */
void jyb_host_ota_fail_select(int fail);
/* Nothing selected, counters cleared, no fault armed. */
void jyb_host_ota_reset(void);

#ifdef __cplusplus
}
#endif
