// Download of a new device profile announced by the cloud.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the announcement for the upgrade loop: 0, -22 or -28. */
int OPP_Profile_Upgrade(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);

#ifdef __cplusplus
}
#endif
