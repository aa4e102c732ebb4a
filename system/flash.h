// The flash driver: reads, writes and erases the module's flash by absolute
// address. Sectors are 4096 bytes. A write only programs: the range must have
// been erased first (programming over old data leaves the AND of both).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_FLASH_SECTOR_SIZE 0x1000u

/* Fills pBuf with dwLen bytes from dwAddr. 0, or -1 (bad arguments, a range
 * beyond the chip, or a read the chip did not carry out). */
int HAL_Flash_Read(uint32_t dwAddr, uint8_t *pBuf, uint32_t dwLen);
/* Programs dwLen bytes at dwAddr, page by page. 0, or -1 as above; after a
 * failure part of the range may be programmed. */
int HAL_Flash_Write(uint32_t dwAddr, const uint8_t *pBuf, uint32_t dwLen);
/* Erases every sector that [dwAddr, dwAddr + dwLen) touches: length 1 erases
 * one whole sector, length 0 none. 0, or -1 as above. */
int HAL_Flash_Erase(uint32_t dwAddr, uint32_t dwLen);

#ifdef __cplusplus
}
#endif
