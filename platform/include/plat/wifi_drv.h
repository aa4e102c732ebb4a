// The Wi-Fi driver and the DHCP client/server calls the firmware makes,
// declared in our own words. The target links the chip's SDK; the host port
// (platform/posix/wifi_drv.cpp) simulates the air.
//
// Results: 0 (or a non-negative count) is success and a negative number a
// failure, unless a call says otherwise. The interface the firmware drives is
// always the first one, xnetif[0], named "wlan0" by the driver.
#pragma once
#include <stdint.h>

#include "plat/lwip_sockets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Driver modes for wifi_on. */
typedef int rtw_mode_t;
#define RTW_MODE_NONE 0
#define RTW_MODE_STA 1
#define RTW_MODE_AP 2

/* Interface modes reported by wext_get_mode. */
#define IW_MODE_AUTO 0
#define IW_MODE_INFRA 2  /* station */
#define IW_MODE_MASTER 3 /* access point */

/* Security types as the driver encodes them (32-bit). */
typedef uint32_t rtw_security_t;
#define RTW_SECURITY_OPEN ((rtw_security_t)0u)
#define RTW_SECURITY_WEP_PSK ((rtw_security_t)1u)
#define RTW_SECURITY_WEP_SHARED ((rtw_security_t)0x8001u)
#define RTW_SECURITY_WPA2_AES_PSK ((rtw_security_t)0x00400004u)

/* wifi_connect results the firmware tells apart. */
#define RTW_SUCCESS 0
#define RTW_INVALID_KEY 4

/* Scan records, packed one after the other in the buffer the scan hands to its
 * handler: byte 0 the record's total length L (0 ends the list), bytes 1-6 the
 * BSSID, bytes 7-10 the signal in dBm (signed, little-endian), byte 11 the
 * security mode (0 none, 1 WEP, 2 WPA-TKIP, 3 WPA2-AES), byte 12 WPS, byte 13 the
 * channel, bytes 14..L-1 the SSID (not terminated). */
#define RTW_SCAN_REC_LEN 0
#define RTW_SCAN_REC_BSSID 1
#define RTW_SCAN_REC_RSSI 7
#define RTW_SCAN_REC_SECURITY 11
#define RTW_SCAN_REC_WPS 12
#define RTW_SCAN_REC_CHANNEL 13
#define RTW_SCAN_REC_SSID 14

/* Called once with the whole record buffer; its result is ignored. */
typedef int (*rtw_scan_handler_t)(char *buf, int buflen, char *target_ssid, void *user_data);

/* A network's settings as the firmware keeps them. */
typedef struct rtw_wifi_setting {
    rtw_mode_t mode;
    unsigned char ssid[33]; /* terminated */
    unsigned char channel;
    rtw_security_t security_type;
    unsigned char password[65];
    unsigned char key_idx;
} rtw_wifi_setting_t;

/* The stack's network interface. The firmware only passes its address around
 * and reads the addresses through LwIP_GetIP / LwIP_GetBC. */
struct netif {
    ip_addr_t ip_addr;
    ip_addr_t netmask;
    ip_addr_t gw;
    uint8_t hwaddr[6];
    char name[2];
};
extern struct netif xnetif[];

/* Driver on and off. wifi_on: 0, or negative when the driver did not start. */
int wifi_on(rtw_mode_t mode);
int wifi_off(void);

/* Station. The scan looks for `ssid` (hidden networks too) and calls the handler
 * with the records of the networks seen; 0 once the handler ran, non-zero when
 * the scan failed. wifi_set_pscan_chan restricts the next join's scan to the
 * listed channels (pscan_config 1: active scan). wifi_connect: 0 joined,
 * RTW_INVALID_KEY for a rejected key, another non-zero value for other failures. */
int wifi_scan_networks_with_ssid(rtw_scan_handler_t results_handler, void *user_data, int scan_buflen, char *ssid,
                                 int ssid_len);
int wifi_set_pscan_chan(uint8_t *channel_list, uint8_t *pscan_config, uint8_t length);
int wifi_connect(char *ssid, rtw_security_t security_type, char *password, int ssid_len, int password_len,
                 int key_id, void *semaphore);
int wifi_disconnect(void);

/* Access point; the password length 0 means "measure it". */
int wifi_start_ap(char *ssid, rtw_security_t security_type, char *password, int ssid_len, int password_len,
                  int channel);

/* Queries. The MAC as text "xx:xx:xx:xx:xx:xx" into a buffer of at least 18
 * bytes; the joined network's BSSID (6 bytes); the joined network's signal in
 * dBm (written only on success). */
int wifi_get_mac_address(char *mac);
int wifi_get_ap_bssid(unsigned char *bssid);
int wifi_get_rssi(int *pRSSI);
/* The interface's SSID, terminated, into a 33-byte buffer: its length (>= 1)
 * when it has one. The interface mode (IW_MODE_*): 0, or negative. */
int wext_get_ssid(const char *ifname, unsigned char *ssid);
int wext_get_mode(const char *ifname, int *mode);

/* Promiscuous reception: every frame the filter lets through goes to the
 * callback in the driver's context with its length; `frame_info` describes it.
 * Filter 0 turns reception off; 1 every frame; 2 frames of the joined network;
 * 3 broadcast and multicast data frames. `len_used` 1 hands the frame's real
 * length (not just what fits the driver's buffer). */
typedef struct ieee80211_frame_info {
    uint16_t i_fc;
    uint16_t i_dur;
    uint8_t i_addr1[6];
    uint8_t i_addr2[6];
    uint8_t i_addr3[6];
    uint16_t i_seq;
    uint8_t bssid[6];
    uint8_t encrypt;
    int8_t rssi;
} ieee80211_frame_info_t;
typedef void (*rtw_promisc_callback_t)(unsigned char *buf, unsigned int len, void *frame_info);
#define RTW_PROMISC_DISABLE 0
#define RTW_PROMISC_ENABLE 1
#define RTW_PROMISC_ENABLE_1 2
#define RTW_PROMISC_ENABLE_2 3
void wifi_enter_promisc_mode(void);
int wifi_set_promisc(int filter, rtw_promisc_callback_t callback, unsigned char len_used);
int wifi_set_channel(int channel);
int wifi_get_channel(int *channel);

/* DHCP client on interface `idx`: LwIP_DHCP runs the request named by `state`
 * to its end and answers the state it reached (DHCP_ADDRESS_ASSIGNED when an
 * address was obtained). */
#define DHCP_START 0
#define DHCP_WAIT_ADDRESS 1
#define DHCP_ADDRESS_ASSIGNED 2
#define DHCP_RELEASE_IP 3
#define DHCP_STOP 4
#define DHCP_TIMEOUT 5
uint8_t LwIP_DHCP(uint8_t idx, uint8_t state);
/* The interface's address and its broadcast address: 4 bytes, network order. */
uint8_t *LwIP_GetIP(struct netif *pnetif);
uint8_t *LwIP_GetBC(struct netif *pnetif);
void netif_set_addr(struct netif *pnetif, ip_addr_t *ipaddr, ip_addr_t *netmask, ip_addr_t *gw);

/* DHCP server for the soft AP's clients. */
void dhcps_init(struct netif *pnetif);
void dhcps_deinit(void);

/* The SDK's millisecond delay (a task delay). */
void DelayMs(uint32_t ms);

#ifdef __cplusplus
}
#endif
