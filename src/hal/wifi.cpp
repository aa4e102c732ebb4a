// Wi-Fi adaptation: the only code that drives the Wi-Fi driver and the DHCP
// client and server. Everything but the two configuration server tasks runs in
// the manager task, so the station/AP calls take no lock.
#include "hal/wifi.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "connection/ap_config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "jyb/board.h"
#include "logger.h"
#include "plat/kernel.h"
#include "text/num_text.h"

namespace {

// One byte of flags; bit 0 records that the soft AP is on.
struct T_Uint8Bits {
    uint8_t B0 : 1, B1 : 1, B2 : 1, B3 : 1, B4 : 1, B5 : 1, B6 : 1, B7 : 1;
};
// V8 reaches the whole byte at once, so HAL_Wifi_Open can clear it in one store, while the AP
// calls touch B0 alone.
union U_BYTE {
    uint8_t V8;
    T_Uint8Bits Bits;
};
struct NetHalVar_st {
    U_BYTE Flags;
};
NetHalVar_st sg_NetHalVar = {};

constexpr char kIfName[] = "wlan0";
constexpr int kScanBufLen = 1000;
constexpr int kMaxSsidLen = 32;
constexpr int kScanAttempts = 3;
// Checks, not waits: the last check is not followed by a sleep, so 21 polls span 20 sleeps of 1000
// ticks.
constexpr int kApUpPolls = 21;
constexpr uint16_t kConfigPort = 7681;
// Each attempt waits up to 30 seconds in lwip_select, so a server without a client stops accepting
// after about 330 seconds.
constexpr int kAcceptAttempts = 11;
// One pass sleeps 50 ms, so the wait for the client task to finish ends after about 500 seconds.
constexpr int kServerWaits = 10001;
constexpr int kClientPasses = 100001;
// Must hold the longest reply with its terminator: the "failed" form is 34 characters, 35 bytes
// with the null. HAL_Wifi_Client_thread sends the length snprintf returns, so a longer text needs
// a larger buffer.
constexpr int kReplyLen = 40;
constexpr int kRecvLen = 512;
// Shown in place of a password: the same for every password, so it tells nothing.
constexpr char kPasswordMask[] = "********";

uint32_t dotted_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

uint32_t read_addr(const uint8_t *p) {
    uint32_t v = 0;
    if (p != nullptr) memcpy(&v, p, sizeof v);
    return v;
}

// The text lives in the stack's static buffer and the next conversion overwrites it, so use it up
// before calling again; two calls in one log line would print the same address twice.
const char *addr_text(uint32_t addr) {
    ip_addr_t a{addr};
    return ipaddr_ntoa(&a);
}

// Scan handler: finds the record of `target_ssid` and notes its channel and
// security in the rtw_wifi_setting_t behind user_data. Records that do not fit
// the buffer end the walk; only SSIDs a network can have (1 to 32 bytes) match.
int __find_ap_from_scan_buf(char *buf, int buflen, char *target_ssid, void *user_data) {
    auto *setting = static_cast<rtw_wifi_setting_t *>(user_data);
    if (buf == nullptr || buflen <= 0 || target_ssid == nullptr || setting == nullptr) return 0;
    const auto *rec = reinterpret_cast<const uint8_t *>(buf);
    const size_t total = static_cast<size_t>(buflen);
    const size_t target_len = strlen(target_ssid);
    if (target_len == 0 || target_len > kMaxSsidLen) return 0;
    size_t off = 0;
    while (off < total) {
        const size_t len = rec[off + RTW_SCAN_REC_LEN];
        // A zero length would keep the walk on the same record for good, and a length beyond the
        // remaining bytes would make the compare below read past the buffer.
        if (len == 0 || len > total - off) break;
        // The SSID has no terminator in the record; its length is what remains after the fixed
        // part. Checking len first keeps the unsigned subtraction from wrapping, and comparing
        // lengths keeps "home" from matching "home2".
        if (len >= RTW_SCAN_REC_SSID && len - RTW_SCAN_REC_SSID == target_len &&
            memcmp(rec + off + RTW_SCAN_REC_SSID, target_ssid, target_len) == 0) {
            memcpy(setting->ssid, target_ssid, target_len + 1);
            setting->channel = rec[off + RTW_SCAN_REC_CHANNEL];
            switch (rec[off + RTW_SCAN_REC_SECURITY]) {
            case 0: setting->security_type = RTW_SECURITY_OPEN; break;
            case 1: setting->security_type = RTW_SECURITY_WEP_PSK; break;
            case 3: setting->security_type = RTW_SECURITY_WPA2_AES_PSK; break;
            default: break;  // unknown modes keep what the setting held
            }
            // Leaves the walk, not just the switch: the first matching record wins, even if the
            // same SSID appears again on another channel.
            break;
        }
        off += len;
    }
    // The result is 0 whether or not a record matched. scan_security recognises a match by the
    // SSID copied into the setting.
    return 0;
}

// What the join needs to know. HAL_WIFI_ConnectedRouter fills in defaults from the password, and
// scan_security overwrites them only after a match. Channel 0 means no restriction.
struct JoinParams {
    rtw_security_t security;
    int key_id;
    uint8_t channel;
};

// Learns the network's real security and channel by a directed scan. After the
// last failed attempt the join goes ahead with what the password implies and no
// channel restriction: the join itself then tells whether the network is there.
void scan_security(char *ssid, JoinParams *jp) {
    int16_t security_retry_count = 0;
    while (security_retry_count < kScanAttempts) {
        rtw_wifi_setting_t setting;
        // The empty ssid left here is the "not found" mark for the comparison below; without
        // clearing on each attempt, leftover stack bytes would be taken for a result.
        memset(&setting, 0, sizeof setting);
        int r = wifi_scan_networks_with_ssid(__find_ap_from_scan_buf, &setting, kScanBufLen, ssid,
                                             static_cast<int>(strlen(ssid)));
        if (r != 0) {
            jyb::log_printf("Wifi scan failed!\n");
        } else if (strcmp(reinterpret_cast<const char *>(setting.ssid), ssid) == 0) {
            jp->security = setting.security_type;
            jp->channel = setting.channel;
            if (jp->security == RTW_SECURITY_WEP_PSK || jp->security == RTW_SECURITY_WEP_SHARED) jp->key_id = 0;
            return;
        }
        security_retry_count++;
        if (security_retry_count >= kScanAttempts) jyb::log_printf("Can't get AP security mode and channel.\n");
    }
}

void log_join_result() {
    uint8_t mac[6] = {};
    uint8_t bssid[6] = {};
    // HAL_WIFI_GetMacAddr writes nothing when it fails, so the zeros set above are what gets
    // logged then.
    HAL_WIFI_GetMacAddr(mac);
    wifi_get_ap_bssid(bssid);
    jyb::log_printf("Mac: %02X%02X%02X%02X%02X%02X\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    jyb::log_printf("BSSID: %02X%02X%02X%02X%02X%02X\r\n", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                    bssid[5]);
    jyb::log_printf("local ip: %s\r\n", addr_text(HAL_WIFI_GetLoaclIp()));
    jyb::log_printf("broadcast ip: %s\r\n", addr_text(HAL_WIFI_GetBroadcastAddr()));
}

BOOL ap_failed() {
    LOG_DBG_PRINTF("\r\n[Net_HAL]APMode Failed, Err code = %d\r\n", 0);
    return FALSE;
}

// The listening socket is closed by whoever takes it out of g_APServerSocket
// first: a reset of the provisioning closes it from another task, and by the
// time this task gets here its number may belong to another socket.
void close_server(int fd) {
    // A failed exchange overwrites its expected value with the current one, so a copy is used.
    // After a successful exchange the global holds -1, and a second call with the same number
    // closes nothing.
    int mine = fd;
    if (fd >= 0 && jyb::atomic_view(g_APServerSocket).compare_exchange_strong(mine, -1)) lwip_close(fd);
}

// False once another task has taken the socket out (and closed it).
bool still_mine(int fd) { return jyb::atomic_view(g_APServerSocket).load() == fd; }

// A failed server step: reported with the platform's perror, and the socket closed.
void server_failed(const char *step, int fd) {
    perror(step);
    close_server(fd);
}

// Keeps the listening socket until the client task raises ser_close_f, then raises get_routemsg_f.
// The timeout path closes the socket too but leaves get_routemsg_f as it is.
void server_wait_phase(int fd) {
    for (int i = 0; i < kServerWaits; ++i) {
        if (!still_mine(fd)) return;  // closed by a reset: nothing left to close
        if (jyb::atomic_view(ser_close_f).load()) {
            vTaskDelay(10);
            close_server(fd);
            LOG_DBG_PRINTF("\r\nclose server socket&vTaskDelete");
            jyb::atomic_view(get_routemsg_f).store(true);
            return;
        }
        DelayMs(50);
    }
    close_server(fd);
    LOG_DBG_PRINTF("\r\ntimeout close server socket&vTaskDelete");
}

// Accepts one client and hands it to its own task; false when accepting failed.
bool server_accept_phase(int fd) {
    // The flag and the socket's ownership are looked at again before each attempt, so a reset or a
    // finished client is noticed within one select timeout at the latest.
    for (int attempt = 0; attempt < kAcceptAttempts && !jyb::atomic_view(ser_close_f).load() && still_mine(fd); ++attempt) {
        LOG_DBG_PRINTF("\r\nWaiting client...");
        lwip_fd_set readset;
        LWIP_FD_ZERO(&readset);
        LWIP_FD_SET(fd, &readset);
        lwip_timeval tv{30, 0};
        if (lwip_select(fd + 1, &readset, nullptr, nullptr, &tv) <= 0 || !LWIP_FD_ISSET(fd, &readset)) continue;
        lwip_sockaddr_in peer{};
        lwip_socklen_t peer_len = sizeof peer;
        int client = lwip_accept(fd, reinterpret_cast<lwip_sockaddr *>(&peer), &peer_len);
        if (client < 0) return false;
        if (client == 0) {  // not a number the stack hands out for a connection
            lwip_close(client);
            continue;
        }
        LOG_DBG_PRINTF("\r\n----------------------------------------------");
        LOG_DBG_PRINTF("\r\nclient ip=%s,port=%d", addr_text(peer.sin_addr.s_addr), lwip_ntohs(peer.sin_port));
        // The socket number itself travels in the pointer argument, so there is no memory to keep
        // alive or free. From here on the client task owns the socket and closes it.
        if (xTaskGenericCreate(HAL_Wifi_Client_thread, "client_thread", 1024, reinterpret_cast<void *>(
                                   static_cast<intptr_t>(client)), 1, nullptr, nullptr, nullptr) != 1) {
            LOG_DBG_PRINTF("\n\r%s xTaskCreate(init_thread) failed", "HAL_Wifi_Server_Thread");
            lwip_close(client);  // no task will ever serve it
        }
        return true;
    }
    // Running out of attempts, or being told to stop, is not an accept failure: the caller goes on
    // to server_wait_phase, which closes the socket if it is still this task's.
    return true;
}

}  // namespace

extern "C" {

// The listening socket, or -1 for none. The server task and wifi_reset both work on it, so go
// through jyb::atomic_view and let close_server do the closing.
int g_APServerSocket = -1;
bool ser_close_f = false;
bool get_routemsg_f = false;

BOOL HAL_Wifi_Open(void) {
    sg_NetHalVar.Flags.V8 = 0;
    return TRUE;
}

// Brings up the soft AP: the DHCP server is stopped before the interface address changes, the
// radio is restarted in AP mode, and the DHCP server starts again only once the AP has been
// started. TRUE means the driver has reported the requested SSID as its own, not merely that
// wifi_start_ap accepted it.
BOOL HAL_Wifi_APMode(char *SSID, char *Key, rtw_security_t KeyType, int Channel) {
    if (SSID == nullptr || SSID[0] == 0) return ap_failed();
    vTaskDelay(10);
    LOG_DBG_PRINTF("************\r\n");
    dhcps_deinit();
    ip_addr_t ip{dotted_addr(192, 168, 43, 1)};
    ip_addr_t mask{dotted_addr(255, 255, 255, 0)};
    ip_addr_t gw{dotted_addr(192, 168, 1, 1)};
    netif_set_addr(&xnetif[0], &ip, &mask, &gw);
    wifi_off();
    vTaskDelay(20);
    if (wifi_on(RTW_MODE_AP) < 0) {
        LOG_DBG_PRINTF("\r\nERROR: Wifi on failed!");
        return ap_failed();
    }
    vTaskDelay(10);
    if (wifi_start_ap(SSID, KeyType, Key, static_cast<int>(strlen(SSID)), 0, Channel) < 0) {
        LOG_DBG_PRINTF("\r\nERROR: Operation failed!");
        return ap_failed();
    }
    dhcps_init(&xnetif[0]);
    for (int poll = 1;; ++poll) {
        // 33 bytes leave a terminator after an SSID of the full 32 bytes, which the strcmp below
        // relies on.
        unsigned char essid[33] = {};
        if (wext_get_ssid(kIfName, essid) >= 1 && strcmp(reinterpret_cast<char *>(essid), SSID) == 0) {
            LOG_DBG_PRINTF("\r\nssid=%s", SSID);
            sg_NetHalVar.Flags.Bits.B0 = 1;
            return TRUE;
        }
        if (poll == kApUpPolls) break;
        vTaskDelay(1000);
    }
    LOG_DBG_PRINTF("Start AP timeout!\n\r");
    return ap_failed();
}

// Clears the record of the AP and reports whether it was set. The radio stays as it is;
// HAL_WIFI_ConnectedRouter switches it by asking the driver for its mode, not by this flag.
BOOL HAL_Wifi_StopAPMode(void) {
    if (!sg_NetHalVar.Flags.Bits.B0) return FALSE;
    sg_NetHalVar.Flags.Bits.B0 = 0;
    return TRUE;
}

BOOL HAL_Wifi_STAMode(void) { return TRUE; }

// Returns 0 once joined and addressed, -1 when the radio does not start, and the driver's own code
// when the join fails. -2 stands for both a bad SSID and a DHCP failure; the recorded error tells
// them apart, JYB_EINVAL or JYB_ETIMEOUT.
int HAL_WIFI_ConnectedRouter(char *ssid, char *passwd) {
    if (ssid == nullptr || ssid[0] == 0 || strlen(ssid) > kMaxSsidLen) {
        jyb::set_error(JYB_EINVAL);
        return -2;
    }
    const bool has_password = passwd != nullptr && passwd[0] != 0;
    jyb::log_printf("[WIFI] ssid: %s, passwd: %s\r\n", ssid, has_password ? kPasswordMask : "");
    const size_t password_len = has_password ? strlen(passwd) : 0;
    // Starting guess, used as it stands when no scan corrects it: WPA2 with a password, open
    // without one, key id 4, no channel.
    JoinParams jp{has_password ? RTW_SECURITY_WPA2_AES_PSK : RTW_SECURITY_OPEN, 4, 0};

    int mode = 0;
    wext_get_mode(kIfName, &mode);
    // Only a radio still in AP mode needs the restart; in station mode dropping the old connection
    // below is enough.
    if (mode == IW_MODE_MASTER) {
        dhcps_deinit();
        wifi_off();
        vTaskDelay(20);
        if (wifi_on(RTW_MODE_STA) < 0) {
            jyb::log_printf("\n\rERROR: Wifi on failed!\r\n");
            jyb::set_error(JYB_EFAIL);
            return -1;
        }
    }
    vTaskDelay(20);
    HAL_WIFI_DisConnectRouter();
    vTaskDelay(30);

    // Without a password the join stays open and on any channel, as no scan is made.
    if (has_password) scan_security(ssid, &jp);
    // Channel 6 from the scan limits the join to channel 6. The 0 left by a failed scan, or a
    // channel above 13, sets no limit.
    if (jp.channel >= 1 && jp.channel <= 13) {
        uint8_t pscan_config = 1;
        wifi_set_pscan_chan(&jp.channel, &pscan_config, 1);
    }
    jyb::log_printf("\r\nJoining BSS by SSID %s...\r\n", ssid);
    int r = wifi_connect(ssid, jp.security, passwd, static_cast<int>(strlen(ssid)),
                         static_cast<uint8_t>(password_len), jp.key_id, nullptr);
    if (r != 0) {
        if (r == RTW_INVALID_KEY) jyb::log_printf("\r\nERROR:Invalid Key \r\n");
        jyb::log_printf("ERROR: Can't connect to AP\r\n");
        jyb::set_error(JYB_ECONN);
        return r;
    }
    int result = 0;
    if (LwIP_DHCP(0, DHCP_START) != DHCP_ADDRESS_ASSIGNED) {
        jyb::log_printf("DHCP failed!!!\r\n");
        result = -2;
    }
    log_join_result();
    // The error is recorded after log_join_result because HAL_WIFI_GetMacAddr, called in there,
    // records its own outcome and would overwrite this one.
    if (result != 0) {
        jyb::set_error(JYB_ETIMEOUT);
    } else {
        jyb::ok();
    }
    return result;
}

int HAL_WIFI_DisConnectRouter(void) {
    LwIP_DHCP(0, DHCP_RELEASE_IP);
    return wifi_disconnect();
}

// Parses the driver's text into v first and copies it out only when all six groups were read.
// "0:1A:2b:3:4:5" gives 00 1A 2B 03 04 05. Text after the sixth group is not looked at.
int HAL_WIFI_GetMacAddr(uint8_t *pmac) {
    if (pmac == nullptr) return jyb::fail(JYB_EINVAL);
    char text[32];
    memset(text, 0, sizeof text);
    wifi_get_mac_address(text);
    text[sizeof text - 1] = 0;
    // Six groups of one or two hex digits split by ':'. A driver answer that is
    // not would leave parts of the MAC unset: nothing is written then.
    uint8_t v[6] = {};
    const char *p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ':') return jyb::fail(JYB_EFAIL);
        const int hi = jyb::hex_digit_value(static_cast<unsigned char>(*p));
        if (hi < 0) return jyb::fail(JYB_EFAIL);
        ++p;
        const int lo = jyb::hex_digit_value(static_cast<unsigned char>(*p));
        // For "1A" this is 1 * 16 + 10 = 26. In a one-digit group the second character is the ':'
        // itself; it is not consumed, so the next round finds it.
        v[i] = static_cast<uint8_t>(lo < 0 ? hi : hi * 16 + lo);
        if (lo >= 0) ++p;
    }
    memcpy(pmac, v, sizeof v);
    return jyb::ok();
}

int HAL_WIFI_GetBSSID(uint8_t *bssid) {
    if (bssid == nullptr) return jyb::fail(JYB_EINVAL);
    int r = wifi_get_ap_bssid(bssid);
    if (r == 0) jyb::ok();
    else jyb::set_error(JYB_ENOTFOUND);
    return r;
}

uint32_t HAL_WIFI_GetLoaclIp(void) { return read_addr(LwIP_GetIP(&xnetif[0])); }

uint32_t HAL_WIFI_GetBroadcastAddr(void) { return read_addr(LwIP_GetBC(&xnetif[0])); }

uint32_t HAL_WIFI_GetBCIP(void) {
    uint8_t b[4];
    uint32_t ip = HAL_WIFI_GetLoaclIp();
    memcpy(b, &ip, sizeof b);
    b[3] = 255;
    jyb::log_printf("\r\n BC_IP  => %d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return read_addr(b);
}

BOOL HAL_Wifi_RouterIp(void) {
    const char *text = addr_text(HAL_WIFI_GetLoaclIp());
    jyb::log_printf("tempIP = %s\r\n", text);
    std::string_view t(text);
    return (t == "0.0.0.0" || t == "255.255.255.255") ? FALSE : TRUE;
}

BOOL HAL_Wifi_ReconnectRouter(char *, char *, rtw_security_t) {
    LOG_DBG_PRINTF("\r\n[HAL_Wifi_ReconnectRouter]Not surport\r\n");
    return FALSE;
}

uint8_t HAL_WIFI_GetRssi(void) {
    int rssi = -95;
    wifi_get_rssi(&rssi);
    // Seven units per level, counted from -95: -60 gives 35 / 7 = 5, and -10 gives 12, cut to 10.
    // If the driver leaves rssi untouched, the starting -95 gives level 0.
    int level = (rssi + 95) / 7;
    if (level < 0) level = 0;
    if (level > 10) level = 10;
    return static_cast<uint8_t>(level);
}

// Turns a hex digit character into its value, so 'B' gives 11. Anything else gives 0xFF, which
// callers must check before using the result.
uint8_t HexToAsc(uint8_t aChar) {
    if (aChar >= '0' && aChar <= '9') return static_cast<uint8_t>(aChar - '0');
    if (aChar >= 'A' && aChar <= 'F') return static_cast<uint8_t>(aChar - 'A' + 10);
    if (aChar >= 'a' && aChar <= 'f') return static_cast<uint8_t>(aChar - 'a' + 10);
    return 0xFF;
}

// Task body for one provisioning run: one listening socket, at most one client handed on. It must
// be started with a null param, and every way out deletes the task, since a FreeRTOS task function
// may not return.
void HAL_Wifi_Server_Thread(void *param) {
    if (param != nullptr) {
        vTaskDelete(nullptr);
        return;
    }
    // Cleared before the socket exists: a ser_close_f left over from the last run would end
    // server_accept_phase before its first attempt.
    jyb::atomic_view(ser_close_f).store(false);
    jyb::atomic_view(get_routemsg_f).store(false);
    int fd = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, LWIP_IPPROTO_TCP);
    if (fd < 0) {
        server_failed("socket error", -1);
        vTaskDelete(nullptr);
        return;
    }
    // Published before the blocking steps, so that wifi_reset can find and close the socket while
    // this task waits in them.
    jyb::atomic_view(g_APServerSocket).store(fd);
    // The port of the last provisioning run may still be in TIME_WAIT: without
    // this the next run could not bind it.
    const int on = 1;
    lwip_setsockopt(fd, LWIP_SOL_SOCKET, LWIP_SO_REUSEADDR, &on, sizeof on);
    lwip_sockaddr_in local{};
    local.sin_len = sizeof local;
    local.sin_family = LWIP_AF_INET;
    local.sin_port = lwip_htons(kConfigPort);
    local.sin_addr.s_addr = lwip_htonl(LWIP_INADDR_ANY);
    const char *failed = nullptr;
    if (lwip_bind(fd, reinterpret_cast<lwip_sockaddr *>(&local), sizeof local) != 0) {
        failed = "bind";
    } else {
        jyb::log_printf("[Server_Thread]Binding server to port %d,sock=%d\r\n", kConfigPort, fd);
        if (lwip_listen(fd, 10) != 0) {
            failed = "listen";
        } else if (!server_accept_phase(fd)) {
            failed = "accept";
        }
    }
    if (failed != nullptr) {
        server_failed(failed, fd);
    } else {
        server_wait_phase(fd);
    }
    vTaskDelete(nullptr);
}

// Serves one provisioning client until a reply has gone out or the passes run out, then closes its
// socket and signals the server task. A "failed" reply ends the session as well, so another try
// needs a new run.
void HAL_Wifi_Client_thread(void *arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char reply[kReplyLen];
    char recv_buf[kRecvLen + 1];
    int count = 0;
    bool replied = false;
    for (;;) {
        // The buffer is one byte longer than the largest read and cleared before each one, so the
        // received bytes always end in a null for the log.
        memset(recv_buf, 0, sizeof recv_buf);
        int n = lwip_recv(fd, recv_buf, kRecvLen, 0);
        if (n >= 1) {
            LOG_DBG_PRINTF("\r\nrecv_buf: %s", recv_buf);
            LOG_DBG_PRINTF(",recv len = %d", n);
            int r = Apcfg_Recv_Process(recv_buf, n);
            int len = snprintf(reply, sizeof reply, "{\"cmd\":\"apconfig\",\"data\":\"%s\"}", r == 0 ? "ok" : "failed");
            int sent = lwip_send(fd, reply, static_cast<size_t>(len), 0);
            if (sent >= 1) {
                LOG_DBG_PRINTF("\r\nsend ok...ret=%d", sent);
                replied = true;
            } else {
                LOG_DBG_PRINTF("\r\nsend failed...");
            }
            // Reached with replied still false when the send failed; the client then gets the full
            // number of passes again.
            count = 0;
        }
        if (count % 10000 == 1) LOG_DBG_PRINTF("\r\n********WAIT COUNT=%d*****", count);
        if (replied || count >= kClientPasses) break;
        count++;
        HAL_SYS_DelayMs(100);
    }
    LOG_DBG_PRINTF("\r\nclient closed!");
    lwip_close(fd);
    // Raised on giving up too, so the server task closes the listening socket in either case
    // instead of waiting for its own timeout.
    jyb::atomic_view(ser_close_f).store(true);
    jyb::atomic_view(get_routemsg_f).store(true);
    vTaskDelete(nullptr);
}

}  // extern "C"

void jyb::wifi_reset() {
    // Taking the socket out of the global is also the stop signal: a server task still running
    // sees still_mine fail and leaves without closing anything. With no socket the value is -1 and
    // nothing happens.
    close_server(jyb::atomic_view(g_APServerSocket).load());
    jyb::atomic_view(ser_close_f).store(false);
    jyb::atomic_view(get_routemsg_f).store(false);
    sg_NetHalVar = NetHalVar_st{};
}
