// The manager: the "Mgr" task's configuration and loop.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FSM_MGR_Idle = 0,
    FSM_MGR_Connection = 1, /* network setup: provisioning, router, login, link */
    FSM_MGR_SvrActive = 2,  /* in service */
    FSM_MGR_MAX = 3
} T_ManagerFsm;

int OPP_Manager_Config(void);
int OPP_Manager_Loop(void);
int OPP_Manager_SetState(T_ManagerFsm fsm);
void OPP_Manager_Recv(uint8_t *pBuf, int Len);

#ifdef __cplusplus
}
#endif
