// The persistent store: one copy of the record at the start of its own sector.
// Writes happen only when flash differs from the database, so an unchanged
// record costs one 260-byte read per check and no erase cycle.
#include "storage/store.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "connection/connection.h"
#include "core/error.h"
#include "core/log.h"
#include "core/soft_timer.h"
#include "flash.h"
#include "logger.h"
#include "routing/manager.h"
#include "storage/db.h"
#include "storage/shared_bytes.h"

using jyb::fail;
using jyb::ok;

namespace {

constexpr uint32_t kCheckPeriodMs = 20000;
// A read that fails at power-on is retried this often before the defaults are taken.
constexpr int kPowerOnReadTries = 3;

std::atomic<uint8_t> s_bSaveFlag{0};  // a request from any task: one byte store
T_SoftTimer tStoreTimer{};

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

}  // namespace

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

    if (stored.bindFlag == 1 && record_is_whole(stored)) {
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
    // Failures show at the next check, which finds flash still different.
    HAL_Flash_Erase(DB_RECORD_FLASH_ADDR, 1);
    HAL_Flash_Write(DB_RECORD_FLASH_ADDR, reinterpret_cast<const uint8_t *>(&current), sizeof current);
    return ok();
}
