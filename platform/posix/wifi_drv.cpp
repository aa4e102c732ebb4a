// Host Wi-Fi driver: a simulated air with access points, the driver's scan
// record format, joins that check security, key and channel, a DHCP client that
// hands out loopback leases, the soft AP and promiscuous frames per channel.
//
// The simulation answers like the chip's driver, failures included: a join
// needs the driver on in station mode, an unknown network or the wrong key
// fails, a join restricted to a channel does not find a network elsewhere.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/wifi_ctl.h"
#include "plat/kernel.h"
#include "plat/wifi_drv.h"

// The single interface, index 0. LwIP_DHCP fills in its addresses in network order, and joining or
// leaving a network does not change them.
struct netif xnetif[1];

namespace {

constexpr uint8_t kDefaultMac[6] = {0x02, 0x4a, 0x59, 0x42, 0x00, 0x01};

// One simulated network. Names are unique in the list, because jyb_host_wifi_add_ap replaces an
// entry of the same name. check_key reads `security` 0 as open, 1 as WEP and other values as
// WPA/WPA2.
struct Ap {
    std::string ssid;
    uint8_t bssid[6];
    uint8_t security;
    std::string password;
    uint8_t channel;
    int rssi;
};

// The whole state of the simulated radio, guarded by `mu`. The driver calls and the test controls
// work on this one object, so a test sets up the air, runs the firmware against it and reads the
// outcome with jyb_host_wifi_state.
struct Air {
    std::mutex mu;
    // Held while a frame is handed to the promiscuous callback, so that turning
    // reception off waits for a callback in progress (taken before `mu`).
    std::recursive_mutex deliver_mu;
    std::vector<Ap> aps;
    uint8_t mac[6];
    bool on = false;
    int mode = RTW_MODE_NONE;
    // -1 without a link. Any change to the order of `aps` must correct this index, as
    // jyb_host_wifi_remove_ap does.
    int joined = -1;  // index into aps
    std::string ap_ssid;  // soft AP
    bool ap_started = false;
    // The started soft AP reports an empty name for the first `ap_up_delay` polls of
    // wext_get_ssid; `ap_polls` counts them. A negative delay means it never comes up.
    int ap_up_delay = 0, ap_polls = 0;
    bool dhcp_server = false;
    int pscan_channel = 0;  // restriction for the next join
    // The restriction the latest join ran with, kept for jyb_host_wifi_state because the join
    // itself clears `pscan_channel`.
    int last_join_channel = 0;
    rtw_security_t join_security = 0;
    int join_key_id = 0, join_password_len = 0;
    uint32_t lease_ip, lease_mask, lease_gw;  // network order
    // Each counter is the number of coming calls that shall fail, used up by take_fault;
    // `fail_join_result` is the code a failed join returns.
    int fail_join_result = 0, fail_join = 0, fail_scan = 0, fail_dhcp = 0, fail_on = 0, fail_start_ap = 0;
    // When not empty, a scan returns these raw bytes in place of the records built from `aps`.
    std::vector<uint8_t> scan_bytes;
    int promisc = 0;
    rtw_promisc_callback_t promisc_cb = nullptr;
    int channel = 1;
    uint64_t scans = 0, connects = 0, disconnects = 0, dhcp_requests = 0, radio_restarts = 0;
    uint8_t bc[4] = {};
};

// Sets the state found at start-up, for the first use and for jyb_host_wifi_reset, which holds
// `mu`. It gets the object as a parameter because calling air() here would re-enter the
// initialisation of its static. A new field in Air needs its reset here as well.
void power_on(Air &a) {
    a.aps.clear();
    std::memcpy(a.mac, kDefaultMac, 6);
    // The SDK's start-up code brings the driver up in station mode before the
    // firmware runs.
    a.on = true;
    a.mode = RTW_MODE_STA;
    a.joined = -1;
    a.ap_ssid.clear();
    a.ap_started = false;
    a.ap_up_delay = a.ap_polls = 0;
    a.dhcp_server = false;
    a.pscan_channel = a.last_join_channel = 0;
    a.join_security = 0;
    a.join_key_id = a.join_password_len = 0;
    a.lease_ip = htonl(0x7F000064u);    // 127.0.0.100
    a.lease_mask = htonl(0xFFFFFF00u);
    a.lease_gw = htonl(0x7F000001u);
    a.fail_join_result = a.fail_join = a.fail_scan = a.fail_dhcp = a.fail_on = a.fail_start_ap = 0;
    a.scan_bytes.clear();
    a.promisc = 0;
    a.promisc_cb = nullptr;
    a.channel = 1;
    a.scans = a.connects = a.disconnects = a.dhcp_requests = a.radio_restarts = 0;
    xnetif[0] = netif{};
    xnetif[0].name[0] = 'w';
    xnetif[0].name[1] = 'l';
}

Air &air() {
    static Air *a = [] {
        auto *fresh = new Air;  // never destroyed: tasks may outlive static destruction
        power_on(*fresh);
        return fresh;
    }();
    return *a;
}

// Uses up one planned failure. A count of 2 fails two calls and lets the third through; zero or
// less never fails.
bool take_fault(int &count) {
    if (count <= 0) return false;
    --count;
    return true;
}

// The length must match as well as the bytes, so "lab" does not find "lab2", and `ssid` needs no
// terminator. Returns the index or -1.
int find_ap(const Air &a, const char *ssid, size_t len) {
    for (size_t i = 0; i < a.aps.size(); ++i) {
        if (a.aps[i].ssid.size() == len && std::memcmp(a.aps[i].ssid.data(), ssid, len) == 0) return static_cast<int>(i);
    }
    return -1;
}

bool is_loopback(uint32_t net) { return (ntohl(net) >> 24) == 127u; }

void clear_addresses() {
    xnetif[0].ip_addr.addr = 0;
    xnetif[0].netmask.addr = 0;
    xnetif[0].gw.addr = 0;
}

// The interface keeps its addresses until DHCP releases them, as in the stack.
void drop_link(Air &a) { a.joined = -1; }

// What a joining station's key must be for the access point's security mode.
int check_key(const Ap &ap, rtw_security_t sec, const char *password, int password_len, int key_id) {
    // A null password or a length of zero counts as an empty key.
    std::string given = password != nullptr && password_len > 0 ? std::string(password, static_cast<size_t>(password_len)) : "";
    switch (ap.security) {
    case 0:
        return sec == RTW_SECURITY_OPEN ? RTW_SUCCESS : -1;
    // WEP passes with either authentication type but needs a key index from 0 to 3. The wrong kind
    // of security gives -1, the wrong key RTW_INVALID_KEY, so the caller can tell the two apart.
    case 1:
        if (sec != RTW_SECURITY_WEP_PSK && sec != RTW_SECURITY_WEP_SHARED) return -1;
        if (key_id < 0 || key_id > 3) return -1;
        return given == ap.password ? RTW_SUCCESS : RTW_INVALID_KEY;
    default:
        // WPA/WPA2 networks take a WPA2 join; the handshake fails on a wrong key.
        if (sec != RTW_SECURITY_WPA2_AES_PSK) return -1;
        return given == ap.password ? RTW_SUCCESS : RTW_INVALID_KEY;
    }
}

// Appends one scan record: a fixed header, then the name without a terminator. The first field
// holds the length of the whole record, which is how a reader steps to the next one.
void put_record(std::vector<uint8_t> &out, const Ap &ap) {
    size_t len = RTW_SCAN_REC_SSID + ap.ssid.size();
    size_t at = out.size();
    out.resize(at + len, 0);
    out[at + RTW_SCAN_REC_LEN] = static_cast<uint8_t>(len);
    std::memcpy(&out[at + RTW_SCAN_REC_BSSID], ap.bssid, 6);
    uint32_t rssi = static_cast<uint32_t>(ap.rssi);
    // Least significant byte first, whatever the host's byte order: -60 is 0xFFFFFFC4 and is
    // stored as C4 FF FF FF.
    for (int i = 0; i < 4; ++i) out[at + RTW_SCAN_REC_RSSI + i] = static_cast<uint8_t>(rssi >> (8 * i));
    out[at + RTW_SCAN_REC_SECURITY] = ap.security;
    out[at + RTW_SCAN_REC_CHANNEL] = ap.channel;
    std::memcpy(&out[at + RTW_SCAN_REC_SSID], ap.ssid.data(), ap.ssid.size());
}

// Succeeds on exactly six fields. The extra %c catches trailing text: with a character after the
// last pair sscanf returns 7, with a pair missing less than 6. `mac` is written on success alone.
bool parse_mac(const std::string &text, uint8_t mac[6]) {
    unsigned v[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

void set_under_lock(int Air::*field, int value) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.*field = value;
}

// The limit of 32 bytes keeps a name and its terminator within 33 bytes, the most that
// wext_get_ssid copies out.
bool valid_ap(const jyb_host_ap_t *ap) {
    if (ap == nullptr || ap->ssid == nullptr) return false;
    size_t n = std::strlen(ap->ssid);
    return n >= 1 && n <= 32 && ap->channel >= 1 && ap->channel <= 14;
}

}  // namespace

extern "C" {

// ---- driver -------------------------------------------------------------------

int wifi_on(rtw_mode_t mode) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (mode != RTW_MODE_STA && mode != RTW_MODE_AP) return -1;
    if (take_fault(a.fail_on)) return -1;
    if (a.on) return a.mode == mode ? 0 : -1;  // the driver must be stopped to change its mode
    a.on = true;
    a.mode = mode;
    a.radio_restarts++;
    return 0;
}

// Drops the link, the soft AP and promiscuous reception, but leaves the addresses in xnetif and
// the DHCP server flag as they are.
int wifi_off(void) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.on = false;
    a.mode = RTW_MODE_NONE;
    a.ap_started = false;
    a.ap_ssid.clear();
    a.promisc = 0;
    a.promisc_cb = nullptr;
    drop_link(a);
    return 0;
}

// Calls the handler once, on the caller's thread, before it returns. The name is checked and
// passed on but does not filter the list. A planned failure still counts in `scans`, whereas a
// call with bad arguments or in the wrong mode does not.
int wifi_scan_networks_with_ssid(rtw_scan_handler_t results_handler, void *user_data, int scan_buflen, char *ssid,
                                 int ssid_len) {
    std::vector<uint8_t> buf;
    {
        Air &a = air();
        std::lock_guard<std::mutex> lk(a.mu);
        if (!a.on || a.mode != RTW_MODE_STA || results_handler == nullptr || scan_buflen <= 0) return -1;
        if (ssid == nullptr || ssid_len <= 0 || ssid_len > 32) return -1;
        a.scans++;
        if (take_fault(a.fail_scan)) return -1;
        if (!a.scan_bytes.empty()) {
            // Exactly the caller's size, so that a read past it is caught.
            buf.assign(static_cast<size_t>(scan_buflen), 0);
            std::memcpy(buf.data(), a.scan_bytes.data(), std::min(buf.size(), a.scan_bytes.size()));
        } else {
            for (const Ap &ap : a.aps) {
                // The extra 1 keeps room for the zero that ends the list. The first record that
                // does not fit stops the loop, so shorter ones behind it are left out too.
                if (buf.size() + RTW_SCAN_REC_SSID + ap.ssid.size() + 1 > static_cast<size_t>(scan_buflen)) break;
                put_record(buf, ap);
            }
            buf.push_back(0);  // end of the list
        }
        // Fills up with zeros, since the handler is told the size is `scan_buflen` however few
        // records there are.
        buf.resize(static_cast<size_t>(scan_buflen), 0);
    }
    // The handler runs outside the lock: it may ask the driver again.
    results_handler(reinterpret_cast<char *>(buf.data()), scan_buflen, ssid, user_data);
    return 0;
}

// Stores a restriction for the next wifi_connect, which uses it up. A channel of 0 means no
// restriction.
int wifi_set_pscan_chan(uint8_t *channel_list, uint8_t *pscan_config, uint8_t length) {
    if (channel_list == nullptr || pscan_config == nullptr || length == 0) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.pscan_channel = channel_list[0];  // the firmware restricts to one channel
    return 0;
}

// Checks in the order driver, planned failure, name and channel, then key. A failure from the
// planned one onwards also drops an existing link, while a call refused before that leaves it.
// Success sets the link and moves the radio to the network's channel; addresses come later, from
// LwIP_DHCP.
int wifi_connect(char *ssid, rtw_security_t security_type, char *password, int ssid_len, int password_len, int key_id,
                 void *) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    // Recorded before any check, so that jyb_host_wifi_state also shows the arguments of a join
    // that failed.
    a.connects++;
    a.join_security = security_type;
    a.join_key_id = key_id;
    a.join_password_len = password_len;
    a.last_join_channel = a.pscan_channel;
    int channel = a.pscan_channel;
    // Cleared even if the join fails: restricted to channel 6, a join to a network on 11 returns
    // -1, and a repeat without a new restriction finds it.
    a.pscan_channel = 0;  // one join only
    if (!a.on || a.mode != RTW_MODE_STA || ssid == nullptr || ssid_len <= 0) return -1;
    if (take_fault(a.fail_join)) {
        drop_link(a);
        return a.fail_join_result;
    }
    int i = find_ap(a, ssid, static_cast<size_t>(ssid_len));
    if (i < 0 || (channel != 0 && a.aps[static_cast<size_t>(i)].channel != channel)) {
        drop_link(a);
        return -1;
    }
    int r = check_key(a.aps[static_cast<size_t>(i)], security_type, password, password_len, key_id);
    if (r != RTW_SUCCESS) {
        drop_link(a);
        return r;
    }
    a.joined = i;
    a.channel = a.aps[static_cast<size_t>(i)].channel;
    return 0;
}

// Succeeds without a link too; just a driver that is off gives -1. The call is counted either way.
int wifi_disconnect(void) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.disconnects++;
    if (!a.on) return -1;
    a.joined = -1;
    return 0;
}

// Needs a driver turned on in AP mode. The network counts as started at once, but wext_get_ssid
// shows its name after the configured delay.
int wifi_start_ap(char *ssid, rtw_security_t security_type, char *password, int ssid_len, int password_len,
                  int channel) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (!a.on || a.mode != RTW_MODE_AP || ssid == nullptr || ssid_len <= 0 || ssid_len > 32) return -1;
    if (channel < 1 || channel > 14) return -1;
    // A secured network needs a password. A length of 0 is accepted as long as the string itself
    // is not empty.
    if (security_type != RTW_SECURITY_OPEN && (password == nullptr || (password_len == 0 && password[0] == 0))) return -1;
    if (take_fault(a.fail_start_ap)) return -1;
    a.ap_ssid.assign(ssid, static_cast<size_t>(ssid_len));
    a.ap_started = true;
    // The delay is counted from this start, not from an earlier one.
    a.ap_polls = 0;
    a.channel = channel;
    return 0;
}

int wifi_get_mac_address(char *mac) {
    if (mac == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    // 17 characters and the terminator, so the caller's buffer must hold 18 bytes.
    std::snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4],
                  a.mac[5]);
    return 0;
}

int wifi_get_ap_bssid(unsigned char *bssid) {
    if (bssid == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    // This also covers a driver that is off, since wifi_off drops the link.
    if (a.joined < 0) return -1;
    std::memcpy(bssid, a.aps[static_cast<size_t>(a.joined)].bssid, 6);
    return 0;
}

// Reads the value from the list at each call, so jyb_host_wifi_set_rssi takes effect on a link
// that is already up.
int wifi_get_rssi(int *pRSSI) {
    if (pRSSI == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (a.joined < 0) return -1;
    *pRSSI = a.aps[static_cast<size_t>(a.joined)].rssi;
    return 0;
}

// Returns the length of the name, and 0 with an empty string when there is no link or the soft AP
// is not up yet. `ssid` must have room for 33 bytes.
int wext_get_ssid(const char *ifname, unsigned char *ssid) {
    if (ifname == nullptr || std::strcmp(ifname, "wlan0") != 0 || ssid == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    ssid[0] = 0;
    std::string name;
    if (a.on && a.mode == RTW_MODE_AP && a.ap_started) {
        // With a delay of 2 the first two polls see 0 < 2 and 1 < 2 and report no name; the third
        // sees 2 < 2 fail and gets it. A negative delay is caught first, so those polls are not
        // counted.
        if (a.ap_up_delay < 0 || a.ap_polls++ < a.ap_up_delay) return 0;
        name = a.ap_ssid;
    } else if (a.on && a.joined >= 0) {
        name = a.aps[static_cast<size_t>(a.joined)].ssid;
    }
    std::memcpy(ssid, name.c_str(), name.size() + 1);
    return static_cast<int>(name.size());
}

int wext_get_mode(const char *ifname, int *mode) {
    if (ifname == nullptr || std::strcmp(ifname, "wlan0") != 0 || mode == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    *mode = !a.on ? IW_MODE_AUTO : a.mode == RTW_MODE_AP ? IW_MODE_MASTER : IW_MODE_INFRA;
    return 0;
}

// ---- promiscuous reception ------------------------------------------------------

void wifi_enter_promisc_mode(void) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (!a.on) {
        a.on = true;
        a.radio_restarts++;
    }
    a.mode = RTW_MODE_STA;
    drop_link(a);
}

// Enabling needs the driver on and a callback; disabling works with the driver off and ignores the
// callback passed in.
int wifi_set_promisc(int filter, rtw_promisc_callback_t callback, unsigned char) {
    Air &a = air();
    std::unique_lock<std::mutex> lk(a.mu);
    if (filter < RTW_PROMISC_DISABLE || filter > RTW_PROMISC_ENABLE_2) return -1;
    if (filter != RTW_PROMISC_DISABLE && (!a.on || callback == nullptr)) return -1;
    a.promisc = filter;
    a.promisc_cb = filter == RTW_PROMISC_DISABLE ? nullptr : callback;
    if (filter == RTW_PROMISC_DISABLE) {
        // As the chip's driver: once reception is off no callback is running,
        // so the caller may free what the callback uses.
        lk.unlock();
        std::lock_guard<std::recursive_mutex> wait(a.deliver_mu);
    }
    return 0;
}

namespace {
// Atomic and outside Air, because wifi_set_channel calls the hook without holding `mu`; the hook
// can therefore use the driver, for instance to inject a frame.
std::atomic<void (*)(int)> g_channel_hook{nullptr};
}

// The hook runs before the checks, so it also sees a channel that is then refused.
int wifi_set_channel(int channel) {
    if (void (*hook)(int) = g_channel_hook.load()) hook(channel);  // the radio is still on the old channel
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (!a.on || channel < 1 || channel > 14) return -1;
    a.channel = channel;
    return 0;
}

int wifi_get_channel(int *channel) {
    if (channel == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (!a.on) return -1;
    *channel = a.channel;
    return 0;
}

// ---- DHCP and addresses ------------------------------------------------------------

uint8_t LwIP_DHCP(uint8_t idx, uint8_t state) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    if (idx != 0) return DHCP_STOP;
    switch (state) {
    case DHCP_START:
        a.dhcp_requests++;
        // Without a link the second test is not reached, so a planned failure is kept for a
        // request that could have worked. A timeout also clears the addresses of an earlier lease.
        if (a.joined < 0 || take_fault(a.fail_dhcp)) {
            clear_addresses();
            return DHCP_TIMEOUT;
        }
        xnetif[0].ip_addr.addr = a.lease_ip;
        xnetif[0].netmask.addr = a.lease_mask;
        xnetif[0].gw.addr = a.lease_gw;
        return DHCP_ADDRESS_ASSIGNED;
    case DHCP_RELEASE_IP:
        clear_addresses();
        return DHCP_RELEASE_IP;
    case DHCP_STOP:
        clear_addresses();
        return DHCP_STOP;
    default:
        return state;
    }
}

// Points into the interface itself, so the four bytes follow later changes. Network order puts the
// first octet at index 0.
uint8_t *LwIP_GetIP(struct netif *pnetif) { return reinterpret_cast<uint8_t *>(&pnetif->ip_addr.addr); }

// The result lies in a buffer shared by the callers and is overwritten by the next call.
uint8_t *LwIP_GetBC(struct netif *pnetif) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    uint32_t bc = pnetif->ip_addr.addr | ~pnetif->netmask.addr;
    if (pnetif->ip_addr.addr == 0) bc = 0;
    std::memcpy(a.bc, &bc, 4);
    return a.bc;
}

// A null address pointer sets that field to zero.
void netif_set_addr(struct netif *pnetif, ip_addr_t *ipaddr, ip_addr_t *netmask, ip_addr_t *gw) {
    if (pnetif == nullptr) return;
    pnetif->ip_addr.addr = ipaddr ? ipaddr->addr : 0;
    pnetif->netmask.addr = netmask ? netmask->addr : 0;
    pnetif->gw.addr = gw ? gw->addr : 0;
}

// Just a flag that jyb_host_wifi_state reports; no server runs.
void dhcps_init(struct netif *) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.dhcp_server = true;
}

void dhcps_deinit(void) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.dhcp_server = false;
}

// vTaskDelay counts ticks and the value is passed on unconverted, so it stands for milliseconds at
// a tick of 1 ms.
void DelayMs(uint32_t ms) { vTaskDelay(ms); }

// ---- test controls ------------------------------------------------------------------

void jyb_host_wifi_on_channel_change(void (*hook)(int channel)) { g_channel_hook.store(hook); }

// Also undoes a changed MAC address, lease and soft AP delay, planned failures and the counters.
// The hook is removed first, so later channel changes no longer call it.
void jyb_host_wifi_reset(void) {
    g_channel_hook.store(nullptr);
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    power_on(a);
}

// Copies the strings, so the caller's may go away after the call. An entry of the same name is
// replaced in its place, which keeps the `joined` index right; a station already joined stays
// linked, even if the password changes.
int jyb_host_wifi_add_ap(const jyb_host_ap_t *ap) {
    if (!valid_ap(ap)) return -1;
    Ap entry{ap->ssid, {}, ap->security, ap->password ? ap->password : "", ap->channel, ap->rssi};
    std::memcpy(entry.bssid, ap->bssid, 6);
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    int i = find_ap(a, entry.ssid.data(), entry.ssid.size());
    if (i >= 0) {
        a.aps[static_cast<size_t>(i)] = entry;
    } else {
        a.aps.push_back(entry);
    }
    return 0;
}

int jyb_host_wifi_remove_ap(const char *ssid) {
    if (ssid == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    int i = find_ap(a, ssid, std::strlen(ssid));
    if (i < 0) return -1;
    // A station on a vanished network loses its link.
    if (a.joined == i) {
        drop_link(a);
    } else if (a.joined > i) {
        // The entries behind the removed one move up: with A, B, C and a link to C at index 2,
        // removing A leaves C at 1.
        a.joined--;
    }
    a.aps.erase(a.aps.begin() + i);
    return 0;
}

int jyb_host_wifi_set_rssi(const char *ssid, int dbm) {
    if (ssid == nullptr) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    int i = find_ap(a, ssid, std::strlen(ssid));
    if (i < 0) return -1;
    a.aps[static_cast<size_t>(i)].rssi = dbm;
    return 0;
}

void jyb_host_wifi_set_mac(const uint8_t mac[6]) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    std::memcpy(a.mac, mac, 6);
}

// Takes effect at the next DHCP_START; addresses already assigned stay. One bad argument leaves
// the old lease whole.
int jyb_host_wifi_set_lease(const char *ip, const char *netmask, const char *gw) {
    in_addr i{}, m{}, g{};
    if (ip == nullptr || netmask == nullptr || gw == nullptr) return -1;
    if (inet_pton(AF_INET, ip, &i) != 1 || inet_pton(AF_INET, netmask, &m) != 1 || inet_pton(AF_INET, gw, &g) != 1)
        return -1;
    if (!is_loopback(i.s_addr) || !is_loopback(g.s_addr)) return -1;
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.lease_ip = i.s_addr;
    a.lease_mask = m.s_addr;
    a.lease_gw = g.s_addr;
    return 0;
}

void jyb_host_wifi_fail_join(int result, int count) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    // 0 would look like a successful join, so it is replaced by -1.
    a.fail_join_result = result != 0 ? result : -1;
    a.fail_join = count;
}

void jyb_host_wifi_fail_scan(int count) { set_under_lock(&Air::fail_scan, count); }
void jyb_host_wifi_fail_dhcp(int count) { set_under_lock(&Air::fail_dhcp, count); }
void jyb_host_wifi_fail_on(int count) { set_under_lock(&Air::fail_on, count); }
void jyb_host_wifi_fail_start_ap(int count) { set_under_lock(&Air::fail_start_ap, count); }
void jyb_host_wifi_set_ap_up_delay(int polls) { set_under_lock(&Air::ap_up_delay, polls); }

// Bytes beyond the scan buffer are cut off and a shorter set is padded with zeros. A null pointer
// or a length of 0 brings back the records built from the list.
void jyb_host_wifi_set_scan_bytes(const uint8_t *bytes, size_t len) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    a.scan_bytes.assign(bytes, bytes + (bytes != nullptr ? len : 0));
}

// A copy taken under one lock, so its fields belong together. The join fields describe the latest
// attempt, successful or not, and `ip` is in network order.
jyb_host_wifi_state_t jyb_host_wifi_state(void) {
    Air &a = air();
    std::lock_guard<std::mutex> lk(a.mu);
    jyb_host_wifi_state_t s{};
    s.on = a.on;
    s.mode = a.mode;
    s.joined = a.joined >= 0;
    // The joined network goes first; without a link this is the soft AP's name, empty if none was
    // started.
    const std::string &name = a.joined >= 0 ? a.aps[static_cast<size_t>(a.joined)].ssid : a.ap_ssid;
    std::snprintf(s.ssid, sizeof s.ssid, "%s", name.c_str());
    s.join_security = a.join_security;
    s.join_key_id = a.join_key_id;
    s.join_password_len = a.join_password_len;
    s.join_scan_channel = a.last_join_channel;
    s.dhcp_server = a.dhcp_server;
    s.promisc = a.promisc;
    s.channel = a.channel;
    s.ip = xnetif[0].ip_addr.addr;
    s.scans = a.scans;
    s.connects = a.connects;
    s.disconnects = a.disconnects;
    s.dhcp_requests = a.dhcp_requests;
    s.radio_restarts = a.radio_restarts;
    return s;
}

// Returns 1 if the callback got the frame, otherwise 0. Channel 0 reaches the radio on whatever
// channel it is. The callback runs on the caller's thread with `deliver_mu` held but `mu`
// released, so it can call driver functions. The frame copy and `info` last until it returns.
int jyb_host_wifi_inject_frame(int channel, const uint8_t *frame, size_t len, int8_t rssi) {
    rtw_promisc_callback_t cb = nullptr;
    Air &a = air();
    std::lock_guard<std::recursive_mutex> delivering(a.deliver_mu);
    {
        std::lock_guard<std::mutex> lk(a.mu);
        if (!a.on || a.promisc == RTW_PROMISC_DISABLE || a.promisc_cb == nullptr ||
            (channel != 0 && a.channel != channel))
            return 0;
        cb = a.promisc_cb;
    }
    if (frame == nullptr) return 0;
    std::vector<uint8_t> copy(frame, frame + len);  // the driver's own buffer
    ieee80211_frame_info_t info{};
    // Each field is filled in if the frame is long enough and stays zero otherwise: 10 bytes give
    // the frame control and the first address. Frame control is little-endian, so 08 01 reads as
    // 0x0108.
    if (len >= 2) info.i_fc = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    if (len >= 10) std::memcpy(info.i_addr1, frame + 4, 6);
    if (len >= 16) std::memcpy(info.i_addr2, frame + 10, 6);
    if (len >= 22) std::memcpy(info.i_addr3, frame + 16, 6);
    info.rssi = rssi;
    cb(copy.data(), static_cast<unsigned int>(len), &info);
    return 1;
}

// Finds the channel from the frame itself: the BSSID is looked up among the access points, and an
// unknown one leaves the frame audible on every channel, as do frames too short to hold it.
int jyb_host_wifi_air_frame(const uint8_t *frame, size_t len, int8_t rssi) {
    if (frame == nullptr) return 0;
    int channel = 0;  // heard on every channel
    if (len >= 24) {
        const unsigned type = (frame[0] >> 2) & 3u;
        const unsigned ds = frame[1] & 3u;
        const uint8_t *bssid = nullptr;
        if (type == 0) bssid = frame + 16;  // management: address 3
        // In data frames the two DS bits tell which address is the BSSID. 08 01 is type 2 with ds
        // 1, towards the access point, so it is address 1 at offset 4; ds 2 uses address 2, ds 0
        // address 3. With both bits set there is none.
        if (type == 2) bssid = ds == 1 ? frame + 4 : ds == 2 ? frame + 10 : ds == 0 ? frame + 16 : nullptr;
        if (bssid != nullptr) {
            // This lock ends with the block, before the injection below takes `deliver_mu`, which
            // has to come before `mu`.
            Air &a = air();
            std::lock_guard<std::mutex> lk(a.mu);
            for (const Ap &ap : a.aps)
                if (std::memcmp(ap.bssid, bssid, 6) == 0) channel = ap.channel;
        }
    }
    return jyb_host_wifi_inject_frame(channel, frame, len, rssi);
}

// Reads lines such as "ap lab 02:00:00:00:00:01 2 secret12 6 -50": name, BSSID, security,
// password, channel, RSSI. Words are split at blanks, so a name cannot contain one. Networks are
// added to those present after the whole file has passed, so a bad line changes nothing. Returns
// the number of entries.
int jyb_host_wifi_load_scenario(const char *path) {
    if (path == nullptr) return -1;
    std::ifstream in(path);
    if (!in) return -1;
    struct Entry {
        // Owns the text, since `ap` holds just pointers to it.
        std::string ssid, password;
        jyb_host_ap_t ap;
    };
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind) || kind[0] == '#') continue;
        Entry e{};
        std::string bssid;
        // Read as int because >> into a uint8_t would take a single character; the range check
        // below then stops 256 from being cut to 0.
        int security = 0, channel = 0, rssi = 0;
        if (kind != "ap" || !(words >> e.ssid >> bssid >> security >> e.password >> channel >> rssi)) return -1;
        if (!parse_mac(bssid, e.ap.bssid) || security < 0 || security > 255 || channel < 0 || channel > 255) return -1;
        // A dash stands for no password, as an empty word cannot be read.
        if (e.password == "-") e.password.clear();
        e.ap.security = static_cast<uint8_t>(security);
        e.ap.channel = static_cast<uint8_t>(channel);
        e.ap.rssi = rssi;
        entries.push_back(e);
    }
    // The pointers are set once the vector has stopped growing: copying or moving an Entry can put
    // its strings at another address.
    for (Entry &e : entries) {
        e.ap.ssid = e.ssid.c_str();
        e.ap.password = e.password.c_str();
        if (!valid_ap(&e.ap)) return -1;
    }
    for (Entry &e : entries) jyb_host_wifi_add_ap(&e.ap);
    return static_cast<int>(entries.size());
}

}  // extern "C"
