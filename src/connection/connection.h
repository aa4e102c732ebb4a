// Network configuration: provisioning methods and reconnection.
#pragma once
#include <stdint.h>

#include "plat/board.h"
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Current method of network setup. */
enum { FSM_Connection_AP = 0, FSM_Connection_SC = 1, FSM_Connection_Auth = 2, FSM_Connection_MAX = 3 };

typedef enum {
    BIND_STATUS_NONE = 0,
    BIND_STATUS_NETCFG = 1,
    BIND_STATUS_TIMEOUT = 2,
    BIND_STATUS_COMPLETE = 3, /* credentials received */
    BIND_STATUS_SUCCESS = 4   /* handed over to authentication */
} eBindStatus;

/* Provisioning timeout: one periodic hardware timer for both methods. */
#define CONNECTION_NETCFG_TIMER TIMER2
#define CONNECTION_NETCFG_TIMEOUT_US 60000000u

typedef enum {
    TYPE_AP = 0,
    TYPE_SC = 1,
    TYPE_AP_SC = 2,        /* soft AP first, then SmartConfig */
    TYPE_SC_AP = 3,        /* SmartConfig first, then soft AP */
    TYPE_ReConnection = 4  /* no provisioning: join with the stored credentials */
} E_CONFIG_TYPE;

/* Starts a configuration of the given type and moves the manager into network
 * setup; always 0. Any task: the request is carried out by the manager task at
 * the start of its next pass, so that the reset it makes never interleaves with
 * a step. A later request replaces one not yet carried out. */
int Connection_Config(E_CONFIG_TYPE eType);
/* Resets what a previous configuration left: status bits, router, cloud link,
 * the Wi-Fi layer's configuration server. Manager task. */
void Connection_ConfigInit(void);
/* One step of network setup, on every manager pass while in setup. */
int OPP_Connection_Loop(void);
/* Entered and left with the manager's setup state. */
void OPP_Connection_Init(void);
void OPP_Connection_DeInit(void);
void Connection_SetState(uint8_t State);
eBindStatus Connection_Get_BindStatus(void);
void Connection_Set_BindStatus(eBindStatus status);
/* The provisioning timer's handler: only records which type timed out; the
 * manager task switches methods on its next pass. */
void Connection_NetCfg_Timeout_CB(uint32_t eType);
/* Stop a provisioning method: its timer, the system state and what it runs. */
void Connection_AP_Stop(void);
void Connection_SamrtConfig_Stop(void);

/* Timers of the two provisioning methods (both on CONNECTION_NETCFG_TIMER). */
extern gtimer_t tSmartConfigTimer;
extern gtimer_t tAPTimer;
/* A soft-AP server task to delete on reset, null when none. */
extern TaskHandle_t g_xHandleAP;

#ifdef __cplusplus
}

namespace jyb {

// Carries out a timeout and a configuration request recorded since the last
// pass. Called by the manager at the start of every pass.
void connection_run_requests();
// Back to the state of power-on (requests dropped, timers stopped).
void connection_reset();
// The configuration request waiting for the next pass (an E_CONFIG_TYPE), or
// -1 when none waits; for tests.
int connection_pending_request();

}  // namespace jyb
#endif
