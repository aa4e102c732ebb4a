// The cloud link: the socket to the cloud and its receive pass.
#pragma once
#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

int OPP_NET_Config(void);
int OPP_NET_Loop(void);
int OPP_NET_Write(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif
