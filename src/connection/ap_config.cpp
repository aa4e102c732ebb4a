// Soft-AP provisioning: the module opens its own network, the phone app sends
// the router's credentials to a TCP configuration server, encrypted with the
// provisioning key, and the step hands over to the login machine.
#include "connection/ap_config.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/ap_config_state.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/shared.h"
#include "jyb/settings.h"
#include "core/text_view.h"
#include "crypto/aes_cbc.h"
#include "hal/socket.h"
#include "hal/wifi.h"
#include "logger.h"
#include "plat/kernel.h"
#include "text/json_scan.h"

namespace {

constexpr uint16_t kConfigPort = 7681;
constexpr uint32_t kServerLifeMs = 60000;
constexpr unsigned kKeyLen = 16;
static_assert(sizeof(JYB_PROVISIONING_KEY) == kKeyLen + 1, "the provisioning key has 16 characters");

jyb::AtomicField<uint8_t> s_ucAPFsm{FSM_AP_Init};
jyb::AtomicField<uint8_t> s_APCfgResult{0};  // written by the server's receive task, taken by the manager task
TcpSvrHandle_t s_ApCfgTcpSvrHdl = nullptr;

// The string value of `name` in text: its offset and its length up to the next
// double quote or the end of the text. False when the key is absent.
bool string_member(std::string_view text, std::string_view name, size_t *at, size_t *len) {
    const size_t v = jyb::find_value(text, name, nullptr);
    if (v == std::string_view::npos) return false;
    const size_t quote = text.find('"', v);
    *at = v;
    *len = (quote == std::string_view::npos ? text.size() : quote) - v;
    return true;
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The decrypted text for the console, the password's value replaced.
void log_plaintext(std::string_view plain) {
    size_t at = 0, len = 0;
    const bool has_password = string_member(plain, "PASSWORD", &at, &len);
    jyb::HeapBuf<char> shown(plain.size() + 4);
    if (!shown) {
        JYB_LOG_MALLOC_ERROR();
        return;
    }
    size_t n = 0;
    if (has_password) {
        memcpy(shown.get(), plain.data(), at);
        memcpy(shown.get() + at, "***", 3);
        n = at + 3;
        const std::string_view rest = jyb::sub(plain, at + len);
        memcpy(shown.get() + n, rest.data(), rest.size());
        n += rest.size();
    } else {
        memcpy(shown.get(), plain.data(), plain.size());
        n = plain.size();
    }
    shown.get()[n] = '\0';
    jyb::log_printf("AESCBCDecode: %s\r\n", shown.get());
}

void ApCfgTcpServer_recvCallback(TcpSvrOfCliHandle_t hdl, unsigned char *pbuf, int len) {
    const int r = Apcfg_Recv_Process(reinterpret_cast<char *>(pbuf), len);
    if (r == -1) return;
    char answer[40];
    const int n = snprintf(answer, sizeof answer, "{\"cmd\":\"apconfig\",\"data\":\"%s\"}", r == 0 ? "ok" : "failed");
    HAL_Socket_TcpServerSend(hdl, reinterpret_cast<unsigned char *>(answer), n);
    if (r == 0) s_APCfgResult.store(1);
}

}  // namespace

extern "C" {

int Connection_AP_Loop(void) {
    switch (s_ucAPFsm.load()) {
    case FSM_AP_Init: {
        if (s_APCfgResult.load() != 0) s_APCfgResult.store(0);
        uint8_t mac[6] = {};
        HAL_WIFI_GetMacAddr(mac);
        char ssid[33];
        snprintf(ssid, sizeof ssid, "%s_%s_%02X%02X", "QRVN", "000602", mac[4], mac[5]);
        const BOOL up = HAL_Wifi_APMode(ssid, nullptr, static_cast<rtw_security_t>(0), 1);
        jyb::log_printf("ap start %s\r\n", up == TRUE ? "success." : "failed!");
        if (up == TRUE) {
            Connection_AP_SetState(FSM_AP_OpenSocket);
        } else {
            jyb::log_printf("ap start failed\r\n");
            vTaskDelay(200);
        }
        break;
    }
    case FSM_AP_OpenSocket:
        s_ApCfgTcpSvrHdl = HAL_Socket_CreateTcpServer(HAL_Socket_Convert2IpString(HAL_WIFI_GetLoaclIp()), kConfigPort,
                                                      kServerLifeMs, ApCfgTcpServer_recvCallback);
        if (s_ApCfgTcpSvrHdl == nullptr) {
            OPP_Print(9, 0, 1, "AP  socket create error");
        } else {
            Connection_AP_SetState(FSM_AP_Wait);
            jyb::log_printf("into FSM_AP_Wait\r\n");
        }
        break;
    case FSM_AP_Wait:
        vTaskDelay(100);
        if (s_APCfgResult.load() != 0) {
            s_APCfgResult.store(0);
            Connection_AP_DeInit();
            Connection_SetState(FSM_Connection_Auth);
            Connection_Auth_SetState(FSM_Auth_Router);
            Connection_AP_SetState(FSM_AP_Init);
            Connection_Set_BindStatus(BIND_STATUS_COMPLETE);
            OPP_Print(9, 0, 2, "AP: Get SSID and Pwd");
        }
        break;
    default: OPP_Print(9, 1, 3, " error"); break;
    }
    return 0;
}

void Connection_AP_SetState(uint8_t ucState) { s_ucAPFsm.store(ucState); }

void Connection_AP_DeInit(void) {
    if (s_ApCfgTcpSvrHdl != nullptr) {
        HAL_Socket_DestroyTcpServer(s_ApCfgTcpSvrHdl);
        s_ApCfgTcpSvrHdl = nullptr;
    }
    HAL_Wifi_StopAPMode();
}

int Apcfg_Recv_Process(char *pdata, int pdata_len) {
    if (pdata == nullptr || pdata_len < 1) return -1;
    // The request is read within its length only; a zero byte ends it early.
    std::string_view text(pdata, static_cast<size_t>(pdata_len));
    text = jyb::sub(text, 0, text.find('\0'));

    size_t at = 0, len = 0;
    if (!string_member(text, "cmd", &at, &len) || jyb::sub(text, at, 8) != "apconfig") {
        LOG_DBG_PRINTF("Not found cmd!!!\r\n");
        return -1;
    }
    if (!string_member(text, "data", &at, &len)) return -1;

    // Hexadecimal ciphertext, whole AES blocks: anything else cannot decrypt.
    const std::string_view hex = jyb::sub(text, at, len);
    if (len == 0 || len % (2 * kKeyLen) != 0 || !all_hex(hex)) {
        LOG_DBG_PRINTF("Not found <SSID>!!!\r\n");
        return -2;
    }
    uint8_t *const data = reinterpret_cast<uint8_t *>(pdata) + at;
    hexstr2hex(data, data, static_cast<int>(len));
    unsigned int plain_len = static_cast<unsigned int>(len / 2);
    unsigned char key[kKeyLen], iv[kKeyLen];
    memcpy(key, JYB_PROVISIONING_KEY, kKeyLen);
    memcpy(iv, JYB_PROVISIONING_KEY, kKeyLen);
    AESCBCDecode(data, &plain_len, key, kKeyLen, iv);
    memset(key, 0, sizeof key);
    // A successful decryption always removes the padding: an unchanged length
    // means the key or the data was wrong.
    if (plain_len >= len / 2) {
        LOG_DBG_PRINTF("Not found <SSID>!!!\r\n");
        return -2;
    }
    data[plain_len] = '\0';  // within the request: the plaintext is shorter than its hex text
    const std::string_view plain(reinterpret_cast<char *>(data), plain_len);
    log_plaintext(plain);

    int r = 0;
    size_t ssid_at = 0, ssid_len = 0, pwd_at = 0, pwd_len = 0;
    if (!string_member(plain, "SSID", &ssid_at, &ssid_len)) {
        LOG_DBG_PRINTF("Not found <SSID>!!!\r\n");
        r = -2;
    } else {
        char *const p = reinterpret_cast<char *>(data);
        const bool has_password = string_member(plain, "PASSWORD", &pwd_at, &pwd_len);
        Connection_Set_RouterInfo(p + ssid_at, static_cast<int32_t>(ssid_len), has_password ? p + pwd_at : nullptr,
                                  has_password ? static_cast<int32_t>(pwd_len) : 0);
    }
    // The password stays in clear nowhere but the record.
    memset(data, 0, len);
    return r;
}

}  // extern "C"

uint8_t jyb::ap_config_state() { return s_ucAPFsm.load(); }

void jyb::ap_config_reset() {
    // The server itself goes with the socket layer's reset: its tasks are
    // gone, and may have left its locks taken.
    if (s_ApCfgTcpSvrHdl != nullptr) HAL_Wifi_StopAPMode();
    s_ApCfgTcpSvrHdl = nullptr;
    Connection_AP_SetState(FSM_AP_Init);
    s_APCfgResult.store(0);
}
