// Replacement of the device profile by a newer one downloaded over HTTP.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* One step of the profile download, on every pass of the service loop. */
int OPP_Profile_Upgrade_Loop(void);

#ifdef __cplusplus
}
#endif
