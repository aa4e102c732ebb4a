// The persistent store: the record at the start of its own sector, and a
// second copy in a spare sector (a build setting) that is written and checked
// before the record's sector is erased, so that a power cut during a save
// leaves one whole copy. Writes happen only when flash differs from the
// database, so an unchanged record costs one 260-byte read per check and no
// erase cycle.
#include "storage/store.h"

#include <stddef.h>
#include <string.h>

#include "connection/connection.h"
#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "jyb/settings.h"
#include "core/soft_timer.h"
#include "flash.h"
#include "logger.h"
#include "routing/manager.h"
#include "storage/db.h"

using jyb::fail;
using jyb::ok;

namespace {

constexpr uint32_t kCheckPeriodMs = 20000;
// A read that fails at power-on is retried this often before the defaults are taken.
constexpr int kPowerOnReadTries = 3;

jyb::AtomicField<uint8_t> s_bSaveFlag{0};  // a request from any task: one byte store
T_SoftTimer tStoreTimer{};

// The spare copy: a 16-byte header, then the 260-byte record, at the start of
// its sector. Header, little-endian: magic "JREC", sequence (u32, one more
// per copy written), record length (u16, 260), format (u8, 1), 0 (u8), CRC-32
// (IEEE) over the header's first 12 bytes and the record.
constexpr uint32_t kSpareAddr = JYB_RECORD_SPARE_SECTOR;
static_assert(kSpareAddr % HAL_FLASH_SECTOR_SIZE == 0, "the spare copy needs a sector of its own");
static_assert(kSpareAddr == 0 || kSpareAddr >= DB_RECORD_FLASH_ADDR + HAL_FLASH_SECTOR_SIZE ||
                  kSpareAddr + HAL_FLASH_SECTOR_SIZE <= DB_PROFILE_FLASH_ADDR,
              "the spare sector overlaps the profile area or the record's sector");
constexpr uint32_t kSpareHeaderSize = 16;
constexpr uint8_t kSpareMagic[4] = {'J', 'R', 'E', 'C'};
constexpr uint8_t kSpareFormat = 1;
// Saves whose spare copy fails in a row before the record is written alone,
// as a one-copy build does: a worn spare sector must not stop every save.
constexpr int kSpareTries = 3;

uint32_t s_spareSeq = 0;  // sequence of the newest spare copy known
int s_spareFailures = 0;

int no_handle() {
    OPP_Print(8, 1, 1, "Store KPT handle is null");
    return fail(JYB_EFAIL);
}

int read_stored(T_StoreDataBase *copy) {
    return HAL_Flash_Read(DB_RECORD_FLASH_ADDR, reinterpret_cast<uint8_t *>(copy), sizeof *copy);
}

template <size_t N>
bool terminated(const char (&text)[N]) {
    return memchr(text, '\0', N) != nullptr;
}

// A record cut short by a power loss while it was written still has its
// leading bytes (the bind flag among them) but erased bytes (0xFF) after: its
// texts lose their terminators and the trailing log fields their range.
bool record_is_whole(const T_StoreDataBase &r) {
    return terminated(r.profileVer) && terminated(r.fwVer) && terminated(r.protVer) && terminated(r.ssid) &&
           terminated(r.passwd) && terminated(r.deviceId) && terminated(r.pinCope) && terminated(r.kxup) &&
           terminated(r.loginHost) && r.logLevel <= LOG_LEVEL_ERROR && r.logSwitch <= 1;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

uint32_t get_le32(const uint8_t *p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void spare_header(uint8_t (&h)[kSpareHeaderSize], uint32_t seq, const T_StoreDataBase &r) {
    memcpy(h, kSpareMagic, sizeof kSpareMagic);
    put_le32(h + 4, seq);
    h[8] = static_cast<uint8_t>(sizeof r);
    h[9] = static_cast<uint8_t>(sizeof r >> 8);
    h[10] = kSpareFormat;
    h[11] = 0;
    uint32_t crc = crc32_update(0xFFFFFFFFu, h, 12);
    crc = crc32_update(crc, reinterpret_cast<const uint8_t *>(&r), sizeof r) ^ 0xFFFFFFFFu;
    put_le32(h + 12, crc);
}

// Reads the spare copy into `r`: true when it is there, intact and whole.
bool read_spare(T_StoreDataBase *r, uint32_t *seq) {
    uint8_t h[kSpareHeaderSize];
    if (HAL_Flash_Read(kSpareAddr, h, sizeof h) != 0 ||
        HAL_Flash_Read(kSpareAddr + kSpareHeaderSize, reinterpret_cast<uint8_t *>(r), sizeof *r) != 0)
        return false;
    uint8_t want[kSpareHeaderSize];
    spare_header(want, get_le32(h + 4), *r);
    if (memcmp(h, want, sizeof h) != 0) return false;
    *seq = get_le32(h + 4);
    return true;
}

// Writes `r` as the next spare copy and reads it back. The header goes last,
// so a copy cut short never carries a header that matches its record.
bool write_spare(const T_StoreDataBase &r) {
    uint8_t h[kSpareHeaderSize];
    spare_header(h, s_spareSeq + 1, r);
    HAL_Flash_Erase(kSpareAddr, 1);
    HAL_Flash_Write(kSpareAddr + kSpareHeaderSize, reinterpret_cast<const uint8_t *>(&r), sizeof r);
    HAL_Flash_Write(kSpareAddr, h, sizeof h);
    T_StoreDataBase back;
    uint32_t seq = 0;
    if (!read_spare(&back, &seq) || seq != s_spareSeq + 1 || memcmp(&back, &r, sizeof r) != 0) return false;
    s_spareSeq = seq;
    return true;
}

void write_primary(const T_StoreDataBase &r) {
    // Failures show at the next check, which finds flash still different.
    HAL_Flash_Erase(DB_RECORD_FLASH_ADDR, 1);
    HAL_Flash_Write(DB_RECORD_FLASH_ADDR, reinterpret_cast<const uint8_t *>(&r), sizeof r);
}

}  // namespace

uint32_t jyb::store_spare_sector() { return kSpareAddr; }

extern "C" int OPP_Store_Save(void) {
    s_bSaveFlag.store(1, std::memory_order_relaxed);
    return ok();
}

extern "C" int OPP_Store_PowerOn(void) {
    P_StoreDataBase record = DB_Get_StoreHandle();
    if (record == nullptr) return no_handle();
    s_bSaveFlag.store(0, std::memory_order_relaxed);

    T_StoreDataBase stored;
    bool read = false;
    for (int i = 0; i < kPowerOnReadTries && !read; ++i) {
        read = read_stored(&stored) == 0;
        if (!read) OPP_Print(8, 1, 1, "Read storeKPT error");
    }
    // An unreadable sector counts as no record rather than as whatever the buffer held.
    if (!read) memset(&stored, 0, sizeof stored);
    jyb::log_printf("StoreKPD.bindFlag = %d\r\n", stored.bindFlag);

    // A whole record in its own sector wins. Without one (a save cut between
    // the erase and the end of its write), the spare copy, which that save
    // wrote and checked first, is put back in its place.
    bool whole = read && record_is_whole(stored);
    T_StoreDataBase spare;
    uint32_t seq = 0;
    const bool have_spare = kSpareAddr != 0 && read_spare(&spare, &seq) && record_is_whole(spare);
    s_spareSeq = have_spare ? seq : 0;
    s_spareFailures = 0;
    if (!whole && have_spare) {
        LOG_DBG_PRINTF("[Store] record restored from the spare copy\r\n");
        stored = spare;
        write_primary(stored);
        whole = true;
    }

    if (stored.bindFlag == 1 && whole) {
        LOG_DBG_PRINTF("Read Success Storage DataBase...");
        jyb::shared_write(record, &stored, sizeof stored);
    } else {
        if (stored.bindFlag == 1) LOG_DBG_PRINTF("[Store] stored record is incomplete, using defaults\r\n");
        DB_Initial();
    }
    DB_Set_systemState(SYS_STATE_IDLE);
    if (DB_Get_BindFlag() == 1) {
        Connection_Config(TYPE_ReConnection);
        OPP_Manager_SetState(FSM_MGR_Connection);
    } else {
        OPP_Manager_SetState(FSM_MGR_Idle);
    }
    SoftTimer_Open(&tStoreTimer, kCheckPeriodMs);
    return ok();
}

extern "C" int OPP_Store_Loop(void) {
    P_StoreDataBase record = DB_Get_StoreHandle();
    if (record == nullptr) return no_handle();

    // Taking the request clears it: one arriving from now on is served next pass.
    if (s_bSaveFlag.exchange(0, std::memory_order_relaxed) == 0) {
        if (SoftTimer_IsTimeout(&tStoreTimer) != 0) return ok();
        SoftTimer_Open(&tStoreTimer, kCheckPeriodMs);
    }

    T_StoreDataBase stored;
    if (read_stored(&stored) != 0) {
        OPP_Print(8, 1, 1, "Read storeKPT error");
        return fail(JYB_EFAIL);
    }
    // One snapshot is compared and written, so flash gets a record that existed
    // as a whole in memory even if another task changes a field meanwhile.
    T_StoreDataBase current;
    jyb::shared_read(&current, record, sizeof current);
    if (memcmp(&stored, &current, sizeof current) == 0) return ok();

    LOG_DBG_PRINTF("Backup Storage DataBase...");
    if (kSpareAddr != 0) {
        if (write_spare(current)) {
            s_spareFailures = 0;
        } else if (++s_spareFailures < kSpareTries) {
            // The record's sector keeps its whole copy; the next check tries again.
            OPP_Print(8, 1, 1, "Write spare storeKPT error");
            return fail(JYB_EFAIL);
        } else {
            OPP_Print(8, 1, 1, "Write spare storeKPT error, saving one copy");
            s_spareFailures = 0;
        }
    }
    write_primary(current);
    return ok();
}

void jyb::store_reset() {
    s_bSaveFlag.store(0);
    s_spareSeq = 0;
    s_spareFailures = 0;
}
