// The device profile: the attribute table loaded from flash.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int OPP_Profile_Init(void);

#ifdef __cplusplus
}
#endif
