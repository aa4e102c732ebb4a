// Upgrades of other modules registered by the application.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int OPP_MOD_OTA_Get_modulesNum(void);
/* Null when the index is not below the number of modules. */
const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char index);
const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char index);
/* The version of the first module of that name; null if none or name is null. */
const char *OPP_MOD_OTA_Get_versionByName(const char *name);
/* Queues an announcement for the named module: 0, -22, -28, or 16 when every
 * slot is taken. */
int OPP_MOD_OTA_ModUpgrade(const char *p_cName, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);
/* One step of the module upgrades, on every pass of the service loop. */
int OPP_MOD_OTA_Loop(void);

#ifdef __cplusplus
}
#endif
