// The manager: the "Mgr" task's state machine and the application's callbacks.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FSM_MGR_Idle = 0,       /* nothing to do yet */
    FSM_MGR_Connection = 1, /* network setup: provisioning, router, login, link */
    FSM_MGR_SvrActive = 2,  /* in service */
    FSM_MGR_MAX = 3
} T_ManagerFsm, eManagerFsm;

typedef void (*pEventFunc)(int event);
typedef void (*pRecvFunc)(uint8_t *pBuf, uint16_t len);
typedef void (*pBroadcastFunc)(void);

typedef struct {
    uint8_t Fsm; /* T_ManagerFsm */
    pEventFunc EventFunc;
    pRecvFunc RecvFunc;
    pBroadcastFunc BroadcastFunc;
} T_MgrParams, *P_MgrHandle;

P_MgrHandle OPP_Manager_GetGandle(void);
int OPP_Manager_Config(void);
int OPP_Manager_Loop(void);
int OPP_Manager_SetState(T_ManagerFsm fsm);
void OPP_Manager_RegisterBroadcastCallback(void *pFunc);
void OPP_Manager_Recv(uint8_t *pBuf, int Len);
void OPP_Manager_SetEvent(int Event);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void manager_reset();
}  // namespace jyb
#endif
