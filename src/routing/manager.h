// The manager: the "Mgr" task's configuration and loop.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int OPP_Manager_Config(void);
int OPP_Manager_Loop(void);
void OPP_Manager_Recv(uint8_t *pBuf, int Len);

#ifdef __cplusplus
}
#endif
