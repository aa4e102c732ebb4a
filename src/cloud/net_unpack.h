// Cloud frame reception: reassembles, decrypts and handles frames from the cloud.
#pragma once
#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

int OPP_NET_Unpack(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif
