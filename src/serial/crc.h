// The library's general CRC functions (the SmartConfig decoder uses them) and
// the CRC-16/X-25 that device frames carry.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16/X-25 over len bytes from the start; 0 for a null buffer or len < 1. */
unsigned short getCRC16(void *pbuf, int len);
/* Reflected CRC-8: starts at init_data, shifts right, poly applied on bit 0; no final inversion.
 * len <= 0 returns init_data. */
uint8_t crc8Full(uint8_t *ptr, int len, uint8_t init_data, uint8_t poly);
/* crc8Full(pbuf, len, 0, 0x8E). */
uint8_t getCRC8(void *pbuf, int len);

#ifdef __cplusplus
}

namespace jyb {
// CRC-16/X-25 (reflected 0x8408, init 0xFFFF, final XOR 0xFFFF) over n bytes.
uint16_t crc16_x25(const uint8_t *p, size_t n);
}  // namespace jyb
#endif
