// The device database. Every field is reached byte by byte as a relaxed atomic
// (core/shared.h): tasks share it without a lock.
#include "storage/db.h"

#include <stddef.h>

#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "jyb/settings.h"
#include "flash.h"
#include "plat/kernel.h"
#include "storage/store.h"
#include "text/json_scan.h"

using jyb::fail;
using jyb::ok;
using jyb::shared_load;
using jyb::shared_store;

// The record is the flash image itself: its layout must never move.
static_assert(sizeof(romdata_t) == 260, "persisted record size");
// Each offset is the sum of the packed sizes before it: 1 flag byte plus 4 for profileVer puts
// fwVer at 5, and 17 more put protVer at 22. The size check alone would miss two fields swapping
// places, which would make a stored record read back wrongly.
static_assert(offsetof(romdata_t, bindFlag) == 0);
static_assert(offsetof(romdata_t, profileVer) == 1);
static_assert(offsetof(romdata_t, fwVer) == 5);
static_assert(offsetof(romdata_t, protVer) == 22);
static_assert(offsetof(romdata_t, ssid) == 39);
static_assert(offsetof(romdata_t, passwd) == 72);
static_assert(offsetof(romdata_t, deviceId) == 137);
static_assert(offsetof(romdata_t, pinCope) == 172);
static_assert(offsetof(romdata_t, kxup) == 205);
static_assert(offsetof(romdata_t, loginHost) == 222);
static_assert(offsetof(romdata_t, loginPort) == 255);
static_assert(offsetof(romdata_t, selfProcessMode) == 257);
static_assert(offsetof(romdata_t, logLevel) == 258);
static_assert(offsetof(romdata_t, logSwitch) == 259);
static_assert(offsetof(T_DataBase, romdata) == 0);
// linkPort is accessed as one 16-bit atomic, so it must be aligned. The record ends at 260, an
// even offset, and the 16 bytes of linkHost put the port at 276.
static_assert(offsetof(T_DataBase, ramdata) % alignof(uint16_t) == 0);
// DB_Write_Profile erases in steps of this size, and the profile area of 0x2000 must be exactly
// two of them for the record to start on its own sector.
static_assert(HAL_FLASH_SECTOR_SIZE == 0x1000u);

namespace {

T_DataBase s_tDBKpd{};

romdata_t &rom() { return s_tDBKpd.romdata; }
ramdata_t &ram() { return s_tDBKpd.ramdata; }

// Copies len bytes and a NUL into a text field when min_len <= len <= max_len.
int set_text(char *field, int min_len, int max_len, const uint8_t *src, int len) {
    // Every caller's max_len is below its field's size, which leaves room for the NUL: 32
    // characters in the 33 bytes of ssid. Equal bounds demand an exact length, and length 0, where
    // allowed, empties the text.
    if (src == nullptr || len < min_len || len > max_len) return fail(JYB_EFAIL);
    jyb::shared_write(field, src, static_cast<size_t>(len));
    // The terminator goes in last. Writing "xy" over "abcdef" gives "xycdef" until this store, so
    // a task reading at that moment can see a mix of both texts.
    shared_store(field + len, 0);
    return ok();
}

// Length of a caller's host text, counted up to `limit`.
size_t bounded_len(const char *s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n] != '\0') ++n;
    return n;
}

void set_host(char *field, size_t size, const char *host, const char *too_long) {
    if (host == nullptr) return;
    const size_t n = bounded_len(host, size);
    if (n < 4) return;
    // Equal to the size means no NUL was found within the field. For the 16-byte linkHost, 15
    // characters count as 15 and fit, while 16 or more count as 16 and are refused.
    if (n >= size) {
        jyb::log_printf("%s", too_long);
        return;
    }
    // The extra byte is the host's own NUL, known to be at position n after the check above.
    jyb::shared_write(field, host, n + 1);
}

// Stores an upgrade state and keeps the busy bit in step with all three. The
// critical section keeps two tasks' updates from crossing, which could leave
// the bit set with every state idle.
void set_upgrade_state(uint8_t *field, uint8_t value) {
    jyb::CriticalSection cs;
    if (shared_load(field) != value) shared_store(field, value);
    // Worked out even when the state did not change, because DB_Set_WifiStatus replaces the whole
    // byte and may have altered the bit. The next state update then puts it right.
    const bool busy =
        (shared_load(&ram().profileDnState) | shared_load(&ram().modsOtaState) | shared_load(&ram().OtaState)) != 0;
    const uint8_t status = shared_load(&ram().WifiStatus);
    // Only bit 0x80 changes: when the last active state returns to 0, a status of 0xF0 becomes
    // 0x70. While another state is still non-zero the bit stays set.
    if (((status & WIFI_STATUS_UPGRADING) != 0) != busy)
        shared_store(&ram().WifiStatus,
                     static_cast<uint8_t>(busy ? status | WIFI_STATUS_UPGRADING : status & ~WIFI_STATUS_UPGRADING));
}

// A profile range must stay inside the area: past it lies the record's sector.
int check_profile_range(uint32_t offset, const uint8_t *buf, int len) {
    if (buf == nullptr) return fail(JYB_EFAIL);
    if (len < 0) return fail(JYB_EINVAL);
    // Comparing with the space left avoids offset + len, which could wrap around, and the first
    // test keeps the subtraction from going below zero. Offset 0x1F00 with length 0x200 fails, as
    // only 0x100 bytes remain.
    if (offset > DB_PROFILE_AREA_SIZE || static_cast<uint32_t>(len) > DB_PROFILE_AREA_SIZE - offset) {
        jyb::log_printf("[DB] profile range %lu+%d beyond the area\r\n", static_cast<unsigned long>(offset), len);
        return fail(JYB_ETOOLONG);
    }
    return ok();
}

}  // namespace

extern "C" {

int DB_Set_RouterSSID(uint8_t *pSSID, int len) { return set_text(rom().ssid, 0, 32, pSSID, len); }
int DB_Set_RouterPWD(uint8_t *pPwd, int len) { return set_text(rom().passwd, 0, 63, pPwd, len); }
int DB_Set_DeviceID(uint8_t *pDevID, int len) { return set_text(rom().deviceId, 34, 34, pDevID, len); }
int DB_Set_PINCode(uint8_t *pPinCode, int len) { return set_text(rom().pinCope, 32, 32, pPinCode, len); }
int DB_Set_KXUP(uint8_t *pKxup, int len) { return set_text(rom().kxup, 16, 16, pKxup, len); }
int DB_Set_ProtocolVer(uint8_t *pVer, int Len) { return set_text(rom().protVer, 0, 16, pVer, Len); }

int DB_Set_DeviceFwVer(uint8_t *pDevVer, int Len) {
    if (set_text(rom().fwVer, 0, 16, pDevVer, Len) != 0) return -1;
    // This only raises a flag; OPP_Store_Loop does the flash work on a later pass. Fields whose
    // setters don't ask for a save wait for the store's periodic comparison, every 20 seconds.
    OPP_Store_Save();
    return ok();
}

int DB_Set_ProfileVer(uint8_t *pProfileVer, int Len) {
    if (set_text(rom().profileVer, 0, 3, pProfileVer, Len) != 0) return -1;
    OPP_Store_Save();
    return ok();
}

char *DB_Get_RouterSSID(void) { return rom().ssid; }
char *DB_Get_RouterPWD(void) { return rom().passwd; }
char *DB_Get_DeviceID(void) { return rom().deviceId; }
char *DB_Get_PINCode(void) { return rom().pinCope; }
char *DB_Get_KXUP(void) { return rom().kxup; }
char *DB_Get_DeviceFwVer(void) { return rom().fwVer; }
char *DB_Get_ProtocolVer(void) { return rom().protVer; }
char *DB_Get_ProfileVer(void) { return rom().profileVer; }

void DB_Set_LoginHost(const char *host) {
    set_host(rom().loginHost, sizeof rom().loginHost, host, "[DB] exceeds login host buffer size!!!\r\n");
}
void DB_Set_LinkHost(const char *host) {
    set_host(ram().linkHost, sizeof ram().linkHost, host, "[DB] exceeds link host buffer size!!!\r\n");
}
char *DB_Get_LoginHost(void) { return rom().loginHost; }
char *DB_Get_LinkHost(void) { return ram().linkHost; }

// The record's port is unaligned and little-endian whatever the CPU: byte by byte.
void DB_Set_LoginPort(uint16_t port) {
    auto *p = reinterpret_cast<uint8_t *>(&rom().loginPort);
    // Port 9017 is 0x2339, stored as 0x39 and then 0x23. As these are two separate stores, a
    // reader in between can combine one new byte with one old one.
    shared_store(p, static_cast<uint8_t>(port & 0xFF));
    shared_store(p + 1, static_cast<uint8_t>(port >> 8));
}
uint16_t DB_Get_LoginPort(void) {
    const auto *p = reinterpret_cast<const uint8_t *>(&rom().loginPort);
    return static_cast<uint16_t>(shared_load(p) | (shared_load(p + 1) << 8));
}
// A single 16-bit store, so a reader gets either the old port or the new one, never half of each.
void DB_Set_LinkPort(uint16_t port) { jyb::atomic_view(ram().linkPort).store(port, std::memory_order_relaxed); }
uint16_t DB_Get_LinkPort(void) { return jyb::atomic_view(ram().linkPort).load(std::memory_order_relaxed); }

void DB_Set_BindFlag(uint8_t flag) { shared_store(&rom().bindFlag, flag); }
uint8_t DB_Get_BindFlag(void) { return shared_load(&rom().bindFlag); }

void DB_Set_ServerSockType(server_sock_type_e type) { shared_store(&ram().sock_type, static_cast<uint8_t>(type)); }
server_sock_type_e DB_Get_ServerSockType(void) {
    return static_cast<server_sock_type_e>(shared_load(&ram().sock_type));
}

void DB_Set_systemState(sys_state_e state) {
    if (shared_load(&ram().systemState) != static_cast<uint8_t>(state))
        shared_store(&ram().systemState, static_cast<uint8_t>(state));
}
sys_state_e DB_Get_systemState(void) { return static_cast<sys_state_e>(shared_load(&ram().systemState)); }

void DB_Set_WifiStatus(uint8_t status) { shared_store(&ram().WifiStatus, status); }
uint8_t DB_Get_WifiStatus(void) { return shared_load(&ram().WifiStatus); }

void DB_Set_SelfProcessProfile(unsigned char mode) {
    if (shared_load(&rom().selfProcessMode) != mode) shared_store(&rom().selfProcessMode, mode);
}
unsigned char DB_Get_SelfProcessProfile(void) { return shared_load(&rom().selfProcessMode); }

void DB_Set_logLevel(unsigned char level) {
    // Out-of-range levels such as 5 become 0, which is LOG_LEVEL_ALL. The store rejects a record
    // whose level is above 4 at power-on, so an unchecked value here would cost the whole record.
    shared_store(&rom().logLevel, level >= LOG_LEVEL_DEBUG && level <= LOG_LEVEL_ERROR ? level : 0);
}
unsigned char DB_Get_logLevel(void) { return shared_load(&rom().logLevel); }

// Reduced to 0 or 1 because the store also treats a larger value in flash as a damaged record.
void DB_Set_logSwitch(unsigned char on) { shared_store(&rom().logSwitch, on != 0 ? 1 : 0); }
unsigned char DB_Get_logSwitch(void) { return shared_load(&rom().logSwitch); }

void DB_Set_logType(unsigned char type) { shared_store(&ram().logType, type); }
unsigned char DB_Get_logType(void) { return shared_load(&ram().logType); }

void DB_Set_UpgradeProfileState(uint8_t state) { set_upgrade_state(&ram().profileDnState, state); }
uint8_t DB_Get_UpgradeProfileState(void) { return shared_load(&ram().profileDnState); }
void DB_Set_modsOtaState(uint8_t state) { set_upgrade_state(&ram().modsOtaState, state); }
uint8_t DB_Get_modsOtaState(void) { return shared_load(&ram().modsOtaState); }
void DB_Set_masterModOtaState(uint8_t state) { set_upgrade_state(&ram().OtaState, state); }
uint8_t DB_Get_masterModOtaState(void) { return shared_load(&ram().OtaState); }

P_StoreDataBase DB_Get_StoreHandle(void) { return &s_tDBKpd.romdata; }
// The record is the first member, so this is the same address as DB_Get_StoreHandle returns.
P_DataBase DB_Get_Handle(void) { return &s_tDBKpd; }

uint8_t DB_Get_DevSerialIdNum(void) {
    char id[15];
    jyb::shared_read(id, rom().deviceId, sizeof id);
    // An id that is empty or has another prefix gives 1 before its later characters are looked at.
    if (id[0] != '0' || id[1] != '2' || id[2] != '0' || id[3] != '2') return 1;
    // Characters '2' and '5' at positions 13 and 14 give 2 * 16 + 5 = 37.
    return static_cast<uint8_t>(chr2hex(id[13]) * 16 + chr2hex(id[14]));
}

int DB_Write_Profile(uint32_t Offset, uint8_t *pBuf, int Len) {
    if (check_profile_range(Offset, pBuf, Len) != 0) return -jyb::last_error();
    const uint32_t end = Offset + static_cast<uint32_t>(Len);
    // Half-open range: a piece that ends on a sector's first byte does not reach it.
    for (uint32_t start = 0; start < DB_PROFILE_AREA_SIZE; start += HAL_FLASH_SECTOR_SIZE) {
        // With pieces of 0x600 bytes, the one at 0 erases the first sector and the one at 0xC00,
        // ending at 0x1200, erases the second. The piece at 0x600 erases nothing, which preserves
        // the data before it. Skipping the piece that covers a sector's start would leave that
        // sector unerased.
        if (Offset <= start && start < end &&
            HAL_Flash_Erase(DB_PROFILE_FLASH_ADDR + start, HAL_FLASH_SECTOR_SIZE) != 0) {
            jyb::log_printf("[DB] profile sector erase failed\r\n");
            return fail(JYB_EWRITE);
        }
    }
    // Nothing is rolled back on failure: sectors erased above have already lost their old
    // contents.
    if (HAL_Flash_Write(DB_PROFILE_FLASH_ADDR + Offset, pBuf, static_cast<uint32_t>(Len)) != 0) {
        jyb::log_printf("[DB] profile write failed\r\n");
        return fail(JYB_EWRITE);
    }
    return ok();
}

int DB_Read_Profile(uint32_t Offset, uint8_t *pBuf, int Len) {
    // The range is checked, but not whether a profile was ever written there; the caller gets
    // whatever the flash holds.
    if (check_profile_range(Offset, pBuf, Len) != 0) return -jyb::last_error();
    if (HAL_Flash_Read(DB_PROFILE_FLASH_ADDR + Offset, pBuf, static_cast<uint32_t>(Len)) != 0)
        return fail(JYB_EFAIL);
    return ok();
}

// Sets only these fields. The bind flag, Wi-Fi credentials and device identity keep what memory
// holds, which is zero after boot.
int DB_Initial(void) {
    uint8_t version[] = "1.0.0.0";
    uint8_t profile_version[] = "0";
    DB_Set_LoginHost(JYB_DEFAULT_LOGIN_HOST);
    DB_Set_LoginPort(9017);
    DB_Set_ProtocolVer(version, sizeof version - 1);
    // This and the firmware version request a save, so the store's next pass compares the defaults
    // with flash without waiting for its timer.
    DB_Set_ProfileVer(profile_version, sizeof profile_version - 1);
    DB_Set_DeviceFwVer(version, sizeof version - 1);
    return ok();
}

}  // extern "C"

// A plain assignment instead of byte-wise atomic stores, so no other task may be using the
// database meanwhile. Flash is not touched.
void jyb::db_reset() { s_tDBKpd = T_DataBase{}; }
