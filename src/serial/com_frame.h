// Device frames on the UART link with the MCU:
//   5A | FrameLen (2) | Resullt | Code (2) | data (n) | CRC-16/X-25 (2)
// multi-byte fields big-endian, FrameLen = n + 7, CRC over FrameLen..data.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COM_FRAME_MAGIC 0x5Au
#define COM_FRAME_HEAD_LEN 6u   /* magic, length, result, code */
#define COM_FRAME_MIN_LEN 8u    /* a frame without data */
#define COM_FRAME_MAX_LEN 1032u /* what the receiver accepts: 1024 data bytes */
/* Most data a built frame can carry: the whole frame must fit a 16-bit record length. */
#define COM_FRAME_MAX_BUILD_DATA (0xFFFFu - COM_FRAME_MIN_LEN)

typedef struct {
    uint8_t MagicCode;
    uint16_t FrameLen; /* bytes after the magic byte: data + 7 */
    uint8_t Resullt;
    uint16_t Code;
} T_ComFrameHead;

typedef struct {
    T_ComFrameHead Head;
    uint16_t Crc;      /* not filled by the parser */
    uint16_t DataLen;
    uint8_t *pDataBuf; /* inside the parsed buffer, not a copy */
} T_ComFrame, *P_ComFrame;

/* Writes the six head bytes for Len data bytes. 0, or -1 (error 1) for a null buffer. */
int OPP_COM_SetFrameHead(uint8_t *pDesBuf, int Code, uint8_t Resullt, uint16_t Len);
/* CRC-16/X-25 over pBuf[startPos] .. pBuf[Len - 1]; Len is an end position. No bytes: 0. */
uint16_t OPP_FrameGetCRC16(uint8_t *pBuf, uint16_t Len, uint16_t startPos);
/* Builds a whole frame into pDesBuf (room for len + 8 bytes) and returns len + 8.
 * Returns 0 (error set) for a null pDesBuf, a len outside 0..COM_FRAME_MAX_BUILD_DATA
 * or null data with len > 0. from and to are not used. */
uint16_t OPP_COM_Pack(uint8_t *pDesBuf, int code, uint8_t resullt, uint8_t *pSrcBuf, int len, char from, char to);
/* Builds a frame and appends it to the out-queue. 0; -1 (error 1) when the frame
 * buffer cannot be allocated; -22 for arguments OPP_COM_Pack refuses. */
int OPP_COM_PackToDS(int code, uint8_t resullt, uint8_t *pBuf, int len, char from, char to);
/* Parses the Len bytes of a received frame at pBuf; pDataBuf points into pBuf.
 * The magic byte and the CRC are not checked. 0; -1 (error 1) for a null pCFHdl;
 * -22 for a null pBuf; -53 when Len cannot hold the head and CRC; -84 when FrameLen
 * is below 7 or claims more bytes than Len holds. */
int OPP_COM_GetFrameStruct(P_ComFrame pCFHdl, uint8_t *pBuf, uint16_t Len);

#ifdef __cplusplus
}
#endif
