// The serial input path: UART bytes into the cache, frames into the in-queue.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int OPP_COM_Config(void);
int OPP_COM_Loop(void);

#ifdef __cplusplus
}
#endif
