// The module's own firmware upgrade.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Code of the server's last upgrade notification; module upgrades answer with it. */
void OPP_OTA_Set_notifyCode(int code);
/* Stores a firmware announcement for the upgrade loop: 0, -22 or -28. */
int OPP_OTA_MasterModule(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);
/* One step of the firmware upgrade, on every pass of the service loop. */
int OPP_OTA_Loop(void);

#ifdef __cplusplus
}
#endif
