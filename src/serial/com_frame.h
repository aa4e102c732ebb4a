// Device frames on the UART link with the MCU.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t MagicCode;
    uint16_t FrameLen;
    uint8_t Resullt;
    uint16_t Code;
} T_ComFrameHead;

typedef struct {
    T_ComFrameHead Head;
    uint16_t Crc;
    uint16_t DataLen;
    uint8_t *pDataBuf;
} T_ComFrame, *P_ComFrame;

int OPP_COM_GetFrameStruct(P_ComFrame pCFHdl, uint8_t *pBuf, uint16_t Len);
int OPP_COM_PackToDS(int code, uint8_t resullt, uint8_t *pBuf, int len, char from, char to);

#ifdef __cplusplus
}
#endif
