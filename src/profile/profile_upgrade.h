// Replacement of the device profile by a newer one downloaded over HTTP.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* One step of the profile download, on every pass of the service loop. */
int OPP_Profile_Upgrade_Loop(void);
/* Stores the announcement for the upgrade loop: 0, -22 or -28. */
int OPP_Profile_Upgrade(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);

#ifdef __cplusplus
}
#endif
