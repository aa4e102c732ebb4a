// The NOR flash chip as the platform drives it: byte reads, page programming
// and sector erases by absolute address. Programming only clears bits; only an
// erase sets them back to 1. The flash driver (system/flash.h) sits on top.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_CHIP_SECTOR_SIZE 0x1000u /* smallest erasable unit */
#define FLASH_CHIP_PAGE_SIZE 0x100u    /* one program operation never crosses a page */

/* Bytes the chip holds, from address 0. */
uint32_t flash_chip_size(void);
/* Each returns 0, or -1 when the chip did not carry the operation out. */
int flash_chip_read(uint32_t addr, uint8_t *buf, uint32_t len);
/* [addr, addr + len) lies within one page. */
int flash_chip_program(uint32_t addr, const uint8_t *buf, uint32_t len);
/* addr is the first byte of a sector. */
int flash_chip_erase_sector(uint32_t addr);

#ifdef __cplusplus
}
#endif
