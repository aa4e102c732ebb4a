// Identity values, log settings and server addresses of the cloud session: thin
// forwards to the device database and to the modules that own each value.
#include <string.h>

#include "cloud/session.h"
#include "connection/auth.h"
#include "core/error.h"
#include "core/log.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"
#include "storage/db.h"

namespace {

// The longest host any server field holds (the login host); the colon must come
// within one character more, so a text without one is never searched further.
constexpr size_t kHostMax = 32;
constexpr int kPortDigitsMax = 5;

// Whether the database now holds exactly `host` (its setters ignore, and for a
// long host log, what does not fit their field).
bool db_holds(const char *stored, const char *host) {
    return stored != nullptr && strncmp(stored, host, kHostMax + 1) == 0;
}

int refuse_address() {
    jyb::log_printf("[set_svr_info] Invalid server address!\r\n");
    jyb::set_error(JYB_EINVAL);
    return -1;
}

}  // namespace

extern "C" {

const char *get_version(version_e ver) {
    switch (ver) {
    case FW_VER: return DB_Get_DeviceFwVer();
    case PROT_VER: return DB_Get_ProtocolVer();
    case PROFILE_VER: return DB_Get_ProfileVer();
    }
    return "1.0.0.0";
}

const char *get_firm(version_e firm) { return get_version(firm); }
const char *get_profileversion(version_e) { return get_version(PROFILE_VER); }
const char *get_name(void) { return "8710BN"; }
const char *get_model(void) { return "1"; }
const char *get_devId(void) { return DB_Get_DeviceID(); }
const char *get_kxup(void) { return DB_Get_KXUP(); }
const char *get_devPINcode(void) { return DB_Get_PINCode(); }
const char *get_errorCode(void) { return "1111"; }
const char *get_errorInfo(void) { return "error"; }
const char *get_traceId(void) { return "00000001"; }
int get_serialId_max(void) { return DB_Get_DevSerialIdNum(); }
int get_modules_max(void) { return 2; }
void set_heartBeat(int heartBeat) { OPP_ServiceActive_SetHeartbeat(static_cast<uint16_t>(heartBeat)); }
void set_authInterval(int authInterval) { Connection_SetAuthInterval(static_cast<uint16_t>(authInterval)); }
uint8_t is_self_process_profile(void) { return DB_Get_SelfProcessProfile(); }
int get_mods_number(void) { return OPP_MOD_OTA_Get_modulesNum(); }
const char *get_mod_name(unsigned char index) { return OPP_MOD_OTA_Get_nameByIndex(index); }
const char *get_mod_version(unsigned char index) { return OPP_MOD_OTA_Get_versionByIndex(index); }
const char *get_mod_version_by_name(const char *name) { return OPP_MOD_OTA_Get_versionByName(name); }
void set_ota_notify_code(int code) { OPP_OTA_Set_notifyCode(code); }

int get_log_level(void) { return DB_Get_logLevel(); }

void set_log_level(const char *level) {
    static constexpr struct {
        const char *word;
        unsigned char value;
    } kLevels[] = {{"ERROR", LOG_LEVEL_ERROR}, {"WARN", LOG_LEVEL_WARN}, {"INFO", LOG_LEVEL_INFO},
                   {"DEBUG", LOG_LEVEL_DEBUG}};
    unsigned char value = LOG_LEVEL_ALL;
    if (level != nullptr) {
        for (const auto &l : kLevels) {
            if (strncmp(level, l.word, strlen(l.word)) == 0) {
                value = l.value;
                break;
            }
        }
    }
    DB_Set_logLevel(value);
}

int get_log_type(void) { return DB_Get_logType(); }
void set_log_type(int type) { DB_Set_logType(static_cast<unsigned char>(type & 0xFF)); }
int get_log_switch(void) { return DB_Get_logSwitch(); }
void set_log_switch(char sw) { DB_Set_logSwitch(sw == 'Y' ? 1 : 0); }

int server_command_ack(int32_t code, uint32_t result, void *args) {
    switch (code) {
    case 1001:
    case 4001:
    case 4011: return OPP_ServiceActive_SvrResult(code, result, args);
    case 1003:
    case 1005: return Connection_SetAuthResult(code, result, args);
    default: return 0;
    }
}

int set_svr_info(const char *info_str, svr_type_e info_type) {
    if (info_str == nullptr) return refuse_address();
    // The text is usually a value inside a received frame: the host ends at the
    // colon, and the end of the value (NUL or closing quote) before it means
    // there is no port at all.
    size_t colon = 0;
    while (colon <= kHostMax && info_str[colon] != ':') {
        if (info_str[colon] == '\0' || info_str[colon] == '"') return refuse_address();
        ++colon;
    }
    if (colon > kHostMax) return refuse_address();

    const char *digits = info_str + colon + 1;
    uint32_t port = 0;
    int n = 0;
    while (n <= kPortDigitsMax && digits[n] >= '0' && digits[n] <= '9') {
        port = port * 10 + static_cast<uint32_t>(digits[n] - '0');
        ++n;
    }
    if (n == 0 || n > kPortDigitsMax || port == 0 || port > 0xFFFF) return refuse_address();

    char host[kHostMax + 1] = {};
    memcpy(host, info_str, colon);
    if (info_type == SVR_TYPE_LOGIN) {
        DB_Set_LoginHost(host);
        if (!db_holds(DB_Get_LoginHost(), host)) return refuse_address();
        DB_Set_LoginPort(static_cast<uint16_t>(port));
        jyb::log_printf("\r\n[set_svr_info]login_ip%s,port=%d\r\n", DB_Get_LoginHost(), DB_Get_LoginPort());
    } else {
        DB_Set_LinkHost(host);
        if (!db_holds(DB_Get_LinkHost(), host)) return refuse_address();
        DB_Set_LinkPort(static_cast<uint16_t>(port));
        DB_Set_ServerSockType(info_type == SVR_TYPE_TCP ? SERVER_SOCK_TYPE_TCP : SERVER_SOCK_TYPE_UDP);
        jyb::log_printf("\r\n[set_svr_info]tcp/udp link_ip%s,port=%d\r\n", DB_Get_LinkHost(), DB_Get_LinkPort());
    }
    jyb::set_error(0);
    return 0;
}

}  // extern "C"
