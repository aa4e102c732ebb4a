// The control loop's queues and the entry points through which every module
// emits a data-stream record.
#pragma once
#include <stdint.h>

#include "core/soft_timer.h"
#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { FROM_MCU = 0, FROM_CLOUD = 1, FROM_APP = 2, FROM_MODULE = 3, FROM_MAX = 4 };
enum { TO_MCU = 0, TO_CLOUD = 1, TO_APP = 2, TO_MODULE = 3, TO_UNKOWN = 4, TO_MAX = 5 };

typedef struct {
    P_DSNodeHandle pCommDsIn;     /* everything received */
    P_DSNodeHandle pCommDsOut;    /* everything to be sent */
    P_DSNodeHandle pCommDsOutBak; /* copies of MCU frames forwarded to the cloud */
    T_SoftTimer tSTimer;          /* resend timer of the backup queue */
} T_DSCtrl, *P_DSCtrl;

#define DSCTRL_RESEND_MS 10000u

int OPP_DSCtrl_Config(void);
int OPP_DSCtrl_Loop(void);
int OPP_DSCtrl_ResendWriteBak(P_DSParam pDsParam);
int OPP_DSCtrl_DeleteFirstWriteBak(void);

int OPP_DSCtrl_DataIn(uint8_t *pBuf, int len, char from, char to);
int OPP_DSCtrl_DataOut(uint8_t *pBuf, int len, char from, char to);
int OPP_DSCtrl_Pack(int code, uint8_t result, void *pBuf, int len, char from, char to);
P_DSCtrl OPP_DSCtrl_GetHandle(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void ds_ctrl_reset();
}  // namespace jyb
#endif
