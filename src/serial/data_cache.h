// The data cache: a byte ring with one writer (the UART receive callback) and
// one reader (the frame checker). Only the writer moves `in`, only the reader
// moves `out`; both are published with release stores and read with acquire
// loads, so the two sides need no lock.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t *pBuffer;
    uint16_t in;   /* next write position; the writer's */
    uint16_t out;  /* next read position; the reader's */
    uint16_t Size; /* bytes in pBuffer; the cache holds at most Size - 1 unread */
} T_DcHandle, *P_DcHandle;

/* A cache of Size bytes (1 to 65535), or null: Size 0 or over 65535, or no memory. */
P_DcHandle DC_Open(uint32_t Size);
/* Writer: stores Data. 0; -75 (error 75) when the cache is full and the byte is
 * dropped; -1 (error 1) for a null pDc. */
int DC_Write(P_DcHandle pDc, uint8_t Data);
/* Reader: takes the oldest byte. 0; -1 (error 1) when empty or for null arguments. */
int DC_Read(P_DcHandle pDc, uint8_t *pReadVal);
/* Reader: drops every unread byte. 0; -1 (error 1) for a null pDc. */
int DC_Clear(P_DcHandle pDc);
/* Frees the cache and nulls the handle. 0; -22 for a null pDc or handle. No
 * writer may use the cache any more. */
int DC_Close(P_DcHandle *pDc);

#ifdef __cplusplus
}

namespace jyb {
// Unread bytes; exact from either side, a snapshot from anywhere else.
uint16_t dc_count(P_DcHandle pDc);
}  // namespace jyb
#endif
