// Wi-Fi adaptation over the platform's Wi-Fi and DHCP drivers.
#pragma once
#include <stdint.h>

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
/* The station MAC into pmac[0..5]: 0, or -22 for a null pmac. */
int HAL_WIFI_GetMacAddr(uint8_t *pmac);
/* The joined access point's BSSID into bssid[0..5]: 0, or the platform's error
 * (-22 for a null bssid). */
int HAL_WIFI_GetBSSID(uint8_t *bssid);
/* The interface's IPv4 address as the IP stack stores it (first octet in the
 * least significant byte). */
uint32_t HAL_WIFI_GetLoaclIp(void);

#ifdef __cplusplus
}
#endif
