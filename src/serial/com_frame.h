// Device frames on the UART link with the MCU.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int OPP_COM_PackToDS(int code, uint8_t resullt, uint8_t *pBuf, int len, char from, char to);

#ifdef __cplusplus
}
#endif
