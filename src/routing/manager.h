// The manager: the "Mgr" task's configuration and loop.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int OPP_Manager_Config(void);
int OPP_Manager_Loop(void);

#ifdef __cplusplus
}
#endif
