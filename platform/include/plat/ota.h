// The platform's side of a firmware upgrade: where a new image is written, and
// how it is made the one the boot loader starts. The library downloads the
// image itself, writes it with the flash driver and checks it before it asks
// for it to be started, so that an image that did not arrive whole and
// correct never becomes bootable.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The flash area that receives a new image: its first address and its size in
 * bytes, both multiples of the 4096-byte sector. The running firmware lies
 * outside it. */
void ota_platform_image_area(uint32_t *p_dwAddr, uint32_t *p_dwSize);

/* With dwLen > 0: the first dwLen bytes of the area become the image started
 * at the next reset. With 0: whatever the area holds is no longer started
 * (called before the area is erased for a new image). 0, or -1 when the
 * selection could not be recorded; after -1 the running firmware is started
 * again. */
int ota_platform_image_select(uint32_t dwLen);

#ifdef __cplusplus
}
#endif
