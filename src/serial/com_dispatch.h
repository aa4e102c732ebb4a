// The device frame dispatcher: handles a frame from the MCU or the application.
#pragma once
#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

int OPP_COM_Unpack(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif
