// Flash contents at power-on: the device record (and its spare copy) and the
// profile area as whatever a previous firmware, a tool or a power cut left
// there, through the store's power-on, a store pass and the profile load;
// then each stored entry is used for a translation both ways.
// Input: 260 bytes of the record's sector, 276 of the spare sector, then the
// profile area (8192 bytes at most); what the input does not cover is erased.
#include <cstdlib>
#include <cstring>

#include "device_state.h"
#include "fake.h"
#include "flash.h"
#include "fuzz_host.h"
#include "profile/profile.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

constexpr size_t kRecord = 260, kSpare = 276;

void put(uint32_t addr, const uint8_t *p, size_t n) {
    HAL_Flash_Erase(addr, 1);
    if (n != 0) HAL_Flash_Write(addr, p, static_cast<uint32_t>(n));
}

size_t take(const uint8_t *&data, size_t &size, size_t want) {
    const size_t n = size < want ? size : want;
    data += n;
    size -= n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    OPP_Profile_DeInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kRecord + kSpare + DB_PROFILE_AREA_SIZE) return -1;
    jyb_fuzz::Run run;
    const uint8_t *p = data;
    size_t n = take(data, size, kRecord);
    put(DB_RECORD_FLASH_ADDR, p, n);
    p = data;
    n = take(data, size, kSpare);
    if (jyb::store_spare_sector() != 0) put(jyb::store_spare_sector(), p, n);
    const uint8_t *area = data;
    const size_t area_len = size;
    HAL_Flash_Erase(DB_PROFILE_FLASH_ADDR, DB_PROFILE_AREA_SIZE);
    if (area_len != 0) DB_Write_Profile(0, const_cast<uint8_t *>(area), static_cast<int>(area_len));

    std::memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
    OPP_Store_PowerOn();
    OPP_Store_Loop();
    // Every text of the record in use must be terminated inside its field.
    const romdata_t *r = DB_Get_StoreHandle();
#define JYB_FUZZ_TERMINATED(f) (std::memchr(r->f, '\0', sizeof r->f) != nullptr)
    if (!(JYB_FUZZ_TERMINATED(profileVer) && JYB_FUZZ_TERMINATED(fwVer) && JYB_FUZZ_TERMINATED(protVer) &&
          JYB_FUZZ_TERMINATED(ssid) && JYB_FUZZ_TERMINATED(passwd) && JYB_FUZZ_TERMINATED(deviceId) &&
          JYB_FUZZ_TERMINATED(pinCope) && JYB_FUZZ_TERMINATED(kxup) && JYB_FUZZ_TERMINATED(loginHost)))
        std::abort();
#undef JYB_FUZZ_TERMINATED

    if (OPP_Profile_Init() == 0) {
        // The stored entries, used for translations in both directions.
        for (size_t at = 0; at + PROFILE_ENTRY_SIZE <= area_len && at < 16 * PROFILE_ENTRY_SIZE;
             at += PROFILE_ENTRY_SIZE) {
            const uint8_t *e = area + at;
            uint8_t rec[3 + 255];
            rec[0] = e[0];
            rec[1] = e[1];
            rec[2] = e[2];
            for (int i = 0; i < e[2]; ++i) rec[3 + i] = static_cast<uint8_t>('0' + i % 10);
            char name[24], value[600];
            int32_t name_len = sizeof name, value_len = sizeof value;
            OPP_Profile_Parse2Server(name, &name_len, value, &value_len, reinterpret_cast<const char *>(rec),
                                     3 + e[2]);
            char stored_name[21];
            std::memcpy(stored_name, e + 4, 20);
            stored_name[20] = '\0';
            char out[300];
            for (const char *v : {"1", "true", "300", "abcdefgh", "deadbeef", ""}) {
                int out_len = sizeof out;
                OPP_Profile_Parse2Device(out, &out_len, stored_name, v);
            }
        }
    }
    OPP_Profile_DeInit();
    jyb_fuzz::device_end();
    jyb_fake::clear();  // what power-on asked of network setup (a fake)
    return 0;
}
