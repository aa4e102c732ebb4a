// Network configuration: provisioning methods and reconnection.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TYPE_AP = 0,
    TYPE_SC = 1,
    TYPE_AP_SC = 2,        /* soft AP first, then SmartConfig */
    TYPE_SC_AP = 3,        /* SmartConfig first, then soft AP */
    TYPE_ReConnection = 4  /* no provisioning: join with the stored credentials */
} E_CONFIG_TYPE;

/* Starts a configuration of the given type and moves the manager into network setup. */
int Connection_Config(E_CONFIG_TYPE eType);
/* One step of network setup, on every manager pass while in setup. */
int OPP_Connection_Loop(void);
/* Entered and left with the manager's setup state. */
void OPP_Connection_Init(void);
void OPP_Connection_DeInit(void);

#ifdef __cplusplus
}
#endif
