// Host Wi-Fi controls: the simulated air the host driver (wifi_drv.cpp) sees.
// Not part of the firmware's platform API.
//
// The air holds access points; a scan reports them in the driver's record
// format, a join checks SSID, security, key and channel as a real access point
// would, and DHCP hands out a loopback lease (127.0.0.0/8 only, so nothing the
// firmware learns can lead it off the machine). Failures are injected per call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *ssid;     /* 1 to 32 bytes */
    uint8_t bssid[6];
    uint8_t security;     /* as a scan reports it: 0 none, 1 WEP, 2 WPA-TKIP, 3 WPA2-AES, other values kept */
    const char *password; /* key the access point accepts (null or "" for none) */
    uint8_t channel;      /* 1 to 14 */
    int rssi;             /* dBm as heard by the module */
} jyb_host_ap_t;

/* Power-on of the radio: no access points, driver on in station mode (as the
 * SDK leaves it at boot), default MAC
 * (02:4a:59:42:00:01), default lease, no faults, counters cleared. */
void jyb_host_wifi_reset(void);
/* Called by every wifi_set_channel before the radio changes channel, with the
 * new channel (for tests of what arrives in that moment); null: none. Cleared
 * by jyb_host_wifi_reset. */
void jyb_host_wifi_on_channel_change(void (*hook)(int channel));

/* Adds an access point, replacing one with the same SSID; 0, or -1 for a bad
 * description. Removing answers 0, or -1 when there is none by that name. */
int jyb_host_wifi_add_ap(const jyb_host_ap_t *ap);
int jyb_host_wifi_remove_ap(const char *ssid);
/* Signal of an access point as heard from now on; 0 or -1 (unknown SSID). */
int jyb_host_wifi_set_rssi(const char *ssid, int dbm);
void jyb_host_wifi_set_mac(const uint8_t mac[6]);

/* The lease DHCP hands out; every address must lie in 127.0.0.0/8 (the mask is
 * any netmask). 0, or -1 when refused. Default 127.0.0.100/24, gateway 127.0.0.1. */
int jyb_host_wifi_set_lease(const char *ip, const char *netmask, const char *gw);

/* Faults: the next `count` calls fail. A failed join answers `result`
 * (non-zero); a failed DHCP request answers DHCP_TIMEOUT; a failed scan a
 * non-zero result without calling the handler. */
void jyb_host_wifi_fail_join(int result, int count);
void jyb_host_wifi_fail_scan(int count);
void jyb_host_wifi_fail_dhcp(int count);
void jyb_host_wifi_fail_on(int count);
void jyb_host_wifi_fail_start_ap(int count);
/* A started access point shows its SSID only after this many wext_get_ssid
 * calls (-1: never). */
void jyb_host_wifi_set_ap_up_delay(int polls);
/* The next scans deliver exactly these record bytes (up to the caller's
 * buffer size) instead of the air's networks; len 0 goes back to the air. */
void jyb_host_wifi_set_scan_bytes(const uint8_t *bytes, size_t len);

typedef struct {
    int on;                /* driver running */
    int mode;              /* RTW_MODE_* the driver was started in */
    int joined;            /* station joined to an access point */
    char ssid[33];         /* joined network, or the soft AP's SSID in AP mode */
    uint32_t join_security;   /* last wifi_connect's arguments */
    int join_key_id;
    int join_password_len;
    int join_scan_channel;    /* channel the last join was restricted to, 0 none */
    int dhcp_server;       /* DHCP server running */
    int promisc;           /* promiscuous filter, 0 off */
    int channel;           /* current channel */
    uint32_t ip;           /* interface address, network order */
    uint64_t scans, connects, disconnects, dhcp_requests, radio_restarts;
} jyb_host_wifi_state_t;

jyb_host_wifi_state_t jyb_host_wifi_state(void);

/* Puts a frame on the air on `channel`. It reaches the promiscuous callback
 * (in the caller's thread) when reception is on and the radio listens on that
 * channel; returns 1 when delivered, 0 otherwise. */
int jyb_host_wifi_inject_frame(int channel, const uint8_t *frame, size_t len, int8_t rssi);

/* Puts a raw 802.11 frame (no radiotap header, no FCS) on the air as a station
 * nearby would send it: a frame whose BSSID is that of an access point of the
 * air is on that access point's channel, any other is heard on every channel.
 * Channel 0 given to jyb_host_wifi_inject_frame also means every channel.
 * 1 when delivered to the promiscuous callback, 0 otherwise. */
int jyb_host_wifi_air_frame(const uint8_t *frame, size_t len, int8_t rssi);

/* Feeds of the air for running programs (a thread each; the callback runs in
 * it, as in the driver's context on the chip).
 * UDP: every datagram to 127.0.0.1:port is one raw frame. 0, or -1 when the
 * port cannot be bound.
 * pcap: the frames of a pcap file of link type 105 (IEEE 802.11, no radiotap),
 * replayed at their recorded spacing on the kernel clock (so --time-scale
 * shortens it), `rounds` times (0: without end). 0, or -1 when the file cannot
 * be read or has another link type. */
int jyb_host_wifi_feed_udp(uint16_t port);
int jyb_host_wifi_feed_pcap(const char *path, unsigned rounds);
/* Frames taken in by the feeds so far, and how many reached the callback. */
uint64_t jyb_host_wifi_feed_frames(void);
uint64_t jyb_host_wifi_feed_delivered(void);

/* Loads access points from a scenario file, one per line:
 *   ap SSID BSSID(xx:xx:xx:xx:xx:xx) SECURITY PASSWORD|- CHANNEL RSSI
 * Blank lines and lines starting with '#' are skipped. Returns the number of
 * access points added, or -1 (with nothing added) for an unreadable file or line. */
int jyb_host_wifi_load_scenario(const char *path);

#ifdef __cplusplus
}
#endif
