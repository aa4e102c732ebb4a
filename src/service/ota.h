// The module's own firmware upgrade.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Code of the server's last upgrade notification; module upgrades answer with it. */
void OPP_OTA_Set_notifyCode(int code);
/* One step of the firmware upgrade, on every pass of the service loop. */
int OPP_OTA_Loop(void);

#ifdef __cplusplus
}
#endif
