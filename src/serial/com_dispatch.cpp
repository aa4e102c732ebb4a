// The device frame dispatcher: answers the module's own codes and forwards
// everything else to the cloud once the module is online.
#include "serial/com_dispatch.h"

#include <string.h>

#include "connection/connection.h"
#include "core/error.h"
#include "logger.h"
#include "routing/ds_ctrl.h"
#include "routing/msg_codes.h"
#include "serial/com_frame.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

constexpr uint8_t kIdLen = 34, kPinLen = 32, kKxupLen = 16;
constexpr uint8_t kOnlineMask = WIFI_STATUS_LOGGED_IN | WIFI_STATUS_ROUTER_JOINED | WIFI_STATUS_LINK_UP;
constexpr uint8_t kIdentityAnswerMax = 3 + kIdLen + kPinLen + kKxupLen;  // 85

void answer(int code, uint8_t result, uint8_t *data = nullptr, int len = 0) {
    OPP_DSCtrl_Pack(code, result, data, len, FROM_MODULE, TO_MCU);
}

// One length-prefixed text of the identity layout.
struct Text {
    uint8_t *p;
    uint8_t len;
};

// Splits the three length-prefixed texts; false when a prefix points past the data.
bool split_identity(uint8_t *data, uint16_t len, Text out[3]) {
    uint16_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= len) return false;
        const uint8_t n = data[pos++];
        if (n > len - pos) return false;
        out[i] = Text{data + pos, n};
        pos = static_cast<uint16_t>(pos + n);
    }
    return true;
}

void set_identity(const T_ComFrame &f) {
    Text t[3];
    if (!split_identity(f.pDataBuf, f.DataLen, t)) {
        // Refused whole: nothing is stored from a request that lies about its lengths.
        LOG_DBG_PRINTF("[COM] set identity: length prefixes beyond the frame's %u data bytes\r\n", f.DataLen);
        answer(MSG_DEV_SET_IDENTITY_ACK, 0xFF);
        return;
    }
    int rc = DB_Set_DeviceID(t[0].p, t[0].len);
    if (rc == 0) rc = DB_Set_PINCode(t[1].p, t[1].len);
    if (rc == 0) rc = DB_Set_KXUP(t[2].p, t[2].len);
    if (rc == 0) OPP_Store_Save();
    answer(MSG_DEV_SET_IDENTITY_ACK, static_cast<uint8_t>(rc & 0xFF));
}

size_t put_text(uint8_t *out, const char *text, uint8_t want) {
    // Bounded: a field must not be read past one character beyond the wanted length.
    const void *nul = text ? memchr(text, '\0', want + 1u) : nullptr;
    const size_t n = text == nullptr ? 0 : nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : want + 1u;
    if (n != want) {
        out[0] = 0;
        return 1;
    }
    out[0] = want;
    memcpy(out + 1, text, want);
    return 1u + want;
}

void get_identity() {
    // 85 bytes at most: built on the stack, so the answer cannot fail to allocate.
    uint8_t buf[kIdentityAnswerMax];
    size_t n = put_text(buf, DB_Get_DeviceID(), kIdLen);
    n += put_text(buf + n, DB_Get_PINCode(), kPinLen);
    n += put_text(buf + n, DB_Get_KXUP(), kKxupLen);
    answer(MSG_DEV_GET_IDENTITY_ACK, n == 3 ? 1 : 0, buf, static_cast<int>(n));
}

void enter_net_config() {
    const sys_state_e state = DB_Get_systemState();
    const uint8_t ota = DB_Get_WifiStatus() & WIFI_STATUS_UPGRADING;
    LOG_DBG_PRINTF("DB_Get_systemState() = %d, DB_Get_OTAState() = %d\r\n", static_cast<int>(state), ota);
    uint8_t result = 1;
    if (state != SYS_STATE_NETCFG && ota == 0) {
        // "Started" only when configuration really started.
        result = Connection_Config(TYPE_SC_AP) == 0 ? 0 : 1;
    }
    answer(MSG_DEV_NET_CONFIG_ACK, result);
}

void forward(P_DSParam rec, const T_ComFrame &f) {
    if ((DB_Get_WifiStatus() & kOnlineMask) == 0) return;  // offline: dropped
    if (rec->From != FROM_MODULE) OPP_DSCtrl_ResendWriteBak(rec);
    OPP_DSCtrl_Pack(f.Head.Code, f.Head.Resullt, f.pDataBuf, f.DataLen, FROM_MCU, TO_CLOUD);
}

}  // namespace

extern "C" int OPP_COM_Unpack(P_DSParam pDsParam) {
    T_ComFrame f{};
    if (pDsParam == nullptr || OPP_COM_GetFrameStruct(&f, pDsParam->pBuffer, pDsParam->BufferLen) != 0)
        return jyb::ok();
    if ((f.Head.Resullt & 0xF0) != 0) LOG_DBG_PRINTF("Ack Error:");

    switch (f.Head.Code) {
    case MSG_DEV_SET_IDENTITY: set_identity(f); break;
    case MSG_DEV_GET_IDENTITY: get_identity(); break;
    case MSG_DEV_REQ_96: answer(MSG_DEV_REQ_96_ACK, 0); break;
    case MSG_DEV_GET_WIFI_STATUS: {
        uint8_t status = DB_Get_WifiStatus();
        answer(MSG_DEV_GET_WIFI_STATUS_ACK, 0, &status, 1);
        break;
    }
    case MSG_DEV_NET_CONFIG: enter_net_config(); break;
    case MSG_DEV_REQ_102: answer(MSG_DEV_REQ_102_ACK, 0); break;
    case MSG_DEV_IGNORED_105:
    case MSG_DEV_IGNORED_106: break;
    case MSG_DEV_REQ_108: answer(MSG_DEV_REQ_108_ACK, 0); break;
    default: forward(pDsParam, f); break;
    }
    return jyb::ok();
}
