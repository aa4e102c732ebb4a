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
    uint32_t running_len;  /* the firmware running is an image an upgrade installed, of this
                              length (since the start that took it); 0: the built firmware */
} jyb_ota_state_t;

jyb_ota_state_t jyb_host_ota_state(void);
/* The next selection of an image (dwLen > 0) fails; withdrawals still work. */
void jyb_host_ota_fail_select(int fail);
/* Nothing selected, counters cleared, no fault armed, no boot file. */
void jyb_host_ota_reset(void);

/* Keeps what a boot loader must know across processes (the selected image and
 * whether the running one came from an upgrade) in the file at `path`, beside
 * the flash image; loaded now when the file exists, written at every change.
 * 0, or -1 when the file exists but cannot be read. */
int jyb_host_ota_use_file(const char *path);
/* What the boot loader does at power-on: a selected image becomes the running
 * one (the selection is used up). Returns 1 when this start took a newly
 * selected image, else 0; running_len then tells whether the firmware is an
 * installed upgrade. */
int jyb_host_ota_boot(void);

#ifdef __cplusplus
}
#endif
