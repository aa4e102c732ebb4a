// Soft-AP provisioning: the request processor shared with the Wi-Fi layer's
// configuration server.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FSM_AP_Init = 0, FSM_AP_OpenSocket = 1, FSM_AP_Wait = 2, FSM_AP_MAX = 3 };

/* One soft-AP provisioning step per manager pass; 0. */
int Connection_AP_Loop(void);
void Connection_AP_SetState(uint8_t ucState);
/* Destroys the configuration server and leaves access-point mode. */
void Connection_AP_DeInit(void);

/* Processes one received configuration request: 0 credentials taken, -1 not a
 * configuration request, -2 no SSID in the decrypted text. */
int Apcfg_Recv_Process(char *pdata, int pdata_len);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void ap_config_reset();
}  // namespace jyb
#endif
