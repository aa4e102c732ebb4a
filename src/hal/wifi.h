// Wi-Fi adaptation over the platform's Wi-Fi and DHCP drivers: the soft AP for
// provisioning, joining and leaving the router, address and signal queries, and
// the soft-AP configuration server tasks.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "plat/wifi_drv.h"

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

/* The configuration server's listening socket while it runs, -1 otherwise. */
extern int g_APServerSocket;
/* Set by the client task when its exchange is over; the server task then closes. */
extern bool ser_close_f;
/* Set when the configuration exchange has finished (read by provisioning). */
extern bool get_routemsg_f;
/* These three are shared between tasks: C++ code reads and writes them through
 * jyb::atomic_view (core/shared.h). */

/* Clears the adaptation's flags; TRUE. Called once at start-up. */
BOOL HAL_Wifi_Open(void);
/* Starts the soft AP (driver restarted in AP mode, DHCP server on, addresses
 * 192.168.43.1/24); TRUE once the driver reports the SSID, FALSE on a driver
 * failure or when the AP is not up within about 20 s. */
BOOL HAL_Wifi_APMode(char *SSID, char *Key, rtw_security_t KeyType, int Channel);
/* Forgets that the soft AP is on: TRUE when it was, FALSE otherwise. Leaves the
 * radio as it is. */
BOOL HAL_Wifi_StopAPMode(void);
/* Nothing to do: TRUE. */
BOOL HAL_Wifi_STAMode(void);
/* Joins the router: 0 joined with an address; -2 bad SSID (null, empty or longer
 * than 32 bytes) or DHCP failed; -1 the driver could not be restarted in station
 * mode; otherwise the driver's non-zero join result. */
int HAL_WIFI_ConnectedRouter(char *ssid, char *passwd);
/* Releases the DHCP address and leaves the router: the driver's result. */
int HAL_WIFI_DisConnectRouter(void);
/* The station MAC into pmac[0..5]: 0, -22 for a null pmac, -1 when the driver's
 * answer is not a MAC. */
int HAL_WIFI_GetMacAddr(uint8_t *pmac);
/* The joined access point's BSSID into bssid[0..5]: 0, or the platform's error
 * (-22 for a null bssid). */
int HAL_WIFI_GetBSSID(uint8_t *bssid);
/* The interface's IPv4 address as the IP stack stores it (first octet in the
 * least significant byte). */
uint32_t HAL_WIFI_GetLoaclIp(void);
/* The interface's broadcast address as the IP stack computes it. */
uint32_t HAL_WIFI_GetBroadcastAddr(void);
/* The local address with its last octet set to 255 (a /24 broadcast whatever the
 * netmask); logs it. */
uint32_t HAL_WIFI_GetBCIP(void);
/* TRUE when the interface has a usable address (not 0.0.0.0 or 255.255.255.255). */
BOOL HAL_Wifi_RouterIp(void);
/* Not supported: FALSE. */
BOOL HAL_Wifi_ReconnectRouter(char *SSID, char *Key, rtw_security_t KeyType);
/* The joined network's signal as a level 0 (-95 dBm or weaker) to 10 (-25 dBm
 * or stronger), 7 dB a step. */
uint8_t HAL_WIFI_GetRssi(void);
/* A hexadecimal digit's value, 0xFF for anything else. */
uint8_t HexToAsc(uint8_t aChar);

/* Task bodies of the soft-AP configuration server (port 7681) and of the task
 * that serves its one client (`arg`: the connected socket number). */
void HAL_Wifi_Server_Thread(void *param);
void HAL_Wifi_Client_thread(void *arg);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void wifi_reset();
}  // namespace jyb
#endif
