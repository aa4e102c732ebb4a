// Stand-ins for the platform calls the board image has no driver for: the
// network stack, the Wi-Fi radio, the UART, the board controls and the upgrade
// area. Each answers as the real driver does when the hardware is absent or
// refuses, so that the library's own code links and runs its failure paths.
// They also stand for the platform's size in the footprint image: the table
// counts them apart from the library.
#include <errno.h>

#include "plat/board.h"
#include "plat/lwip_sockets.h"
#include "plat/ota.h"
#include "plat/wifi_drv.h"
#include "uart.h"

extern "C" {

// Lets the board image link the library with no network, radio, UART or timer behind it. Calls
// that would bring something up or fetch a result mostly return a failure code at once, while the
// calls that close a socket or switch the radio off return 0, so a caller's clean-up goes through.
// Nothing waits and no callback is kept. The only data here is the zero-filled interface table,
// whose addresses netif_set_addr leaves alone, and one fixed text.
struct netif xnetif[2];

// No descriptor is handed out, so a caller that checks this result goes no further into the calls
// below.
int lwip_socket(int, int, int) { errno = ENOMEM; return -1; }
int lwip_setsockopt(int, int, int, const void *, lwip_socklen_t) { return -1; }
int lwip_ioctl(int, long, void *) { return -1; }
int lwip_connect(int, const struct lwip_sockaddr *, lwip_socklen_t) { return -1; }
int lwip_bind(int, const struct lwip_sockaddr *, lwip_socklen_t) { return -1; }
int lwip_listen(int, int) { return -1; }
int lwip_accept(int, struct lwip_sockaddr *, lwip_socklen_t *) { return -1; }
// Answers an error, since 0 would read as a time-out and invite another wait.
int lwip_select(int, lwip_fd_set *, lwip_fd_set *, lwip_fd_set *, struct lwip_timeval *) { return -1; }
int lwip_send(int, const void *, size_t, int) { return -1; }
int lwip_sendto(int, const void *, size_t, int, const struct lwip_sockaddr *, lwip_socklen_t) { return -1; }
int lwip_recv(int, void *, size_t, int) { return -1; }
int lwip_recvfrom(int, void *, size_t, int, struct lwip_sockaddr *, lwip_socklen_t *) { return -1; }
int lwip_close(int) { return 0; }
struct lwip_hostent *lwip_gethostbyname(const char *) { return nullptr; }
// The core is little-endian, so these four really swap: port 9017 is 0x2339 and becomes 0x3923.
// The same swap serves both directions.
uint16_t lwip_htons(uint16_t x) { return __builtin_bswap16(x); }
uint16_t lwip_ntohs(uint16_t x) { return __builtin_bswap16(x); }
uint32_t lwip_htonl(uint32_t x) { return __builtin_bswap32(x); }
uint32_t lwip_ntohl(uint32_t x) { return __builtin_bswap32(x); }
// This is IPADDR_NONE, so no text counts as an address, and a caller that then tries
// lwip_gethostbyname gets null.
uint32_t ipaddr_addr(const char *) { return 0xFFFFFFFFu; }
char *ipaddr_ntoa(const ip_addr_t *) {
    static char none[] = "0.0.0.0";
    return none;
}

int wifi_on(rtw_mode_t) { return -1; }
int wifi_off(void) { return 0; }
// The handler is not called, which fits the rule that 0 means it ran.
int wifi_scan_networks_with_ssid(rtw_scan_handler_t, void *, int, char *, int) { return -1; }
int wifi_set_pscan_chan(uint8_t *, uint8_t *, uint8_t) { return -1; }
int wifi_connect(char *, rtw_security_t, char *, int, int, int, void *) { return -1; }
int wifi_disconnect(void) { return 0; }
int wifi_start_ap(char *, rtw_security_t, char *, int, int, int) { return -1; }
int wifi_get_ap_bssid(unsigned char *) { return -1; }
int wifi_get_rssi(int *) { return -1; }
int wext_get_ssid(const char *, unsigned char *) { return -1; }
int wext_get_mode(const char *, int *) { return -1; }
void wifi_enter_promisc_mode(void) {}
int wifi_set_promisc(int, rtw_promisc_callback_t, unsigned char) { return -1; }
int wifi_set_channel(int) { return -1; }
int wifi_get_channel(int *) { return -1; }
uint8_t LwIP_DHCP(uint8_t, uint8_t) { return DHCP_TIMEOUT; }
// Points into the caller's structure, so the four bytes follow later changes to it.
uint8_t *LwIP_GetIP(struct netif *pnetif) { return reinterpret_cast<uint8_t *>(&pnetif->ip_addr); }
uint8_t *LwIP_GetBC(struct netif *pnetif) { return reinterpret_cast<uint8_t *>(&pnetif->ip_addr); }
void netif_set_addr(struct netif *, ip_addr_t *, ip_addr_t *, ip_addr_t *) {}
void dhcps_init(struct netif *) {}
void dhcps_deinit(void) {}

int HAL_UART_Open(T_UartParams *, HAL_UART_RxCallback) { return -101; }
int HAL_UART_Write(E_UartId, uint8_t *, uint16_t, uint32_t) { return -22; }
int HAL_UART_Close(E_UartId) { return -22; }

void sys_jtag_off(void) {}
// Returns, so the code after a reset request does run here.
void ota_platform_reset(void) {}
void watchdog_init(uint32_t) {}
void watchdog_start(void) {}
void watchdog_stop(void) {}
void watchdog_refresh(void) {}
void pwmout_init(pwmout_t *obj, PinName pin) { obj->pin = pin; }
void pwmout_free(pwmout_t *) {}
void pwmout_period_us(pwmout_t *, int) {}
void pwmout_pulsewidth_us(pwmout_t *, int) {}
void pwmout_start(pwmout_t *) {}
void pwmout_stop(pwmout_t *) {}
void gtimer_init(gtimer_t *obj, uint32_t tid) { obj->timer_id = tid; }
void gtimer_deinit(gtimer_t *) {}
// The handler is dropped, so work that hangs on the timer does not happen.
void gtimer_start_periodical(gtimer_t *, uint32_t, void *, uint32_t) {}
void gtimer_stop(gtimer_t *) {}

// 0x7B000 bytes are 123 sectors of 4096; the area ends at 0xFB000, which is 20 KiB below the top
// of a 1 MiB chip.
void ota_platform_image_area(uint32_t *p_dwAddr, uint32_t *p_dwSize) {
    *p_dwAddr = 0x80000u;
    *p_dwSize = 0x7B000u;
}
// Refuses length 0 as well, so a caller that deselects the old image first can stop before it
// erases anything.
int ota_platform_image_select(uint32_t) { return -1; }

}  // extern "C"
