// The serial input path: UART bytes into the cache, frames into the in-queue.
#pragma once
#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

int OPP_COM_Config(void);
int OPP_COM_Loop(void);
int OPP_COM_Write(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif
