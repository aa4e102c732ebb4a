/*
 * Builds the fixed device that each input runs against and checks what the input made it send.
 * device_init must run first, since it writes the profile and sets up the queues that later calls
 * use. Each input is then bracketed by device_begin, which rewrites the database, and device_end,
 * which checks the out-queue, empties all three queues and restores the session.
 */
#include "device_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "ds_queue.h"
#include "host/flash_ctl.h"
#include "profile/profile.h"
#include "routing/ds_ctrl.h"
#include "storage/db.h"

namespace jyb_fuzz {
namespace {

uint8_t *u8(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }

// The name starts at byte 4 and must be at most 20 bytes long, or it would run into the flag at
// byte 24. The memset leaves shorter names padded with zeros.
void entry(uint8_t *e, uint8_t id, uint8_t type, uint8_t len, const char *name) {
    std::memset(e, 0, PROFILE_ENTRY_SIZE);
    e[0] = id;
    e[1] = type;
    e[2] = len;
    std::memcpy(e + 4, name, std::strlen(name));
    e[24] = 1;  // another entry follows
}

// CRC-16/X-25 bit by bit, from its definition (independent of the library's).
uint16_t ref_crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0x8408 is the polynomial 0x1021 with its bits reversed, because each byte is taken
        // lowest bit first.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

// Seven bytes are the four of the opening plus the three of the ending, so the two comparisons can
// neither overlap nor read before the buffer.
void check_cloud_frame(const uint8_t *p, size_t n) {
    if (n < 7 || std::memcmp(p, "QMZ{", 4) != 0 || std::memcmp(p + n - 3, "}\r\n", 3) != 0) {
        std::fprintf(stderr, "fuzz: a record for the cloud is not a whole frame\n");
        std::abort();
    }
}

void drain(P_DSNodeHandle *q) {
    while (DS_DeleteFirstPos(q) == 0) {
    }
}

// The reset goes first so that the values set after it stand.
void session_restore() {
    jyb::session_reset();
    set_sessionKey(kSessionKey, 16);
    set_token(kToken, static_cast<int>(std::strlen(kToken)));
    set_timestamp(kClock);
}

}  // namespace

void device_init() {
    if (jyb_host_flash_open_temp() != 0) std::abort();
    std::memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
    uint8_t area[6 * PROFILE_ENTRY_SIZE];
    // The offsets step by 28 and must agree with PROFILE_ENTRY_SIZE.
    entry(area, 1, DP_TYPE_BOOL, 1, "power");
    entry(area + 28, 2, DP_TYPE_VALUE, 2, "temp");
    entry(area + 56, 3, DP_TYPE_ENUM, 1, "mode");
    entry(area + 84, 4, DP_TYPE_STRING, 8, "label");
    entry(area + 112, 5, DP_TYPE_RAW, 4, "blob");
    std::memset(area + 140, 0xFF, PROFILE_ENTRY_SIZE);
    if (DB_Write_Profile(0, area, sizeof area) != 0 || OPP_Profile_Init() != 0) std::abort();
    if (OPP_DSCtrl_Config() != 0) std::abort();
    session_restore();
}

void device_begin(uint8_t wifi_status, uint8_t self_process) {
    T_DataBase *db = DB_Get_Handle();
    std::memset(&db->romdata, 0, sizeof db->romdata);
    std::memset(&db->ramdata, 0, sizeof db->ramdata);
    DB_Set_DeviceID(u8(kDevId), 34);
    DB_Set_PINCode(u8(kPin), 32);
    // The loaded bit is added to every status because the profile is loaded once, in device_init,
    // and not again per input.
    DB_Set_WifiStatus(wifi_status | WIFI_STATUS_PROFILE_LOADED);
    DB_Set_SelfProcessProfile(self_process);
}

void check_device_frames(const uint8_t *p, size_t n) {
    size_t at = 0;
    while (at < n) {
        const size_t left = n - at;
        // The length field holds the frame size minus one, high byte first: 00 07 means 8 bytes,
        // the shortest frame accepted. The CRC then covers bytes 1 to 5 and sits in bytes 6 and 7.
        // The size tests come before the CRC so that len - 3 cannot wrap and no read passes the
        // end.
        const size_t len = left >= 3 ? ((static_cast<size_t>(p[at + 1]) << 8) | p[at + 2]) + 1 : 0;
        if (left < 8 || p[at] != 0x5A || len < 8 || len > left ||
            ref_crc16(p + at + 1, len - 3) != ((p[at + len - 2] << 8) | p[at + len - 1])) {
            std::fprintf(stderr, "fuzz: bytes for the MCU at %zu of %zu are not a well-formed frame\n", at, n);
            std::abort();
        }
        at += len;
    }
}

void device_end() {
    P_DSCtrl ctrl = OPP_DSCtrl_GetHandle();
    // The out-queue as the control loop would find it.
    for (P_DSParam rec; (rec = DS_Read(&ctrl->pCommDsOut)) != nullptr; DS_DeleteFirstPos(&ctrl->pCommDsOut)) {
        if (rec->To == TO_MCU) check_device_frames(rec->pBuffer, rec->BufferLen);
        if (rec->To == TO_CLOUD) check_cloud_frame(rec->pBuffer, rec->BufferLen);
    }
    drain(&ctrl->pCommDsIn);
    drain(&ctrl->pCommDsOut);
    drain(&ctrl->pCommDsOutBak);
    jyb::net_unpack_reset();
    session_restore();
}

}  // namespace jyb_fuzz
