// Wi-Fi adaptation over the platform's Wi-Fi and DHCP drivers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

BOOL HAL_Wifi_Open(void);

#ifdef __cplusplus
}
#endif
