// A save cut by a power loss after each of its flash operations, then a
// power-on from the same image file: the device comes back with the old
// record, the new one, or the defaults, never with a mix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "storage/store.h"
#include "storage_fixture.h"

using namespace storage_test;

namespace {

using PowerCutTest = StorageTest;

std::string outcome(const std::vector<uint8_t> &old_rec, const std::vector<uint8_t> &new_rec) {
    const auto now = record_bytes();
    if (now == old_rec) return "old record";
    if (now == new_rec) return "new record";
    if (DB_Get_BindFlag() == 0 && std::strcmp(DB_Get_LoginHost(), "127.0.0.1") == 0 &&
        std::strcmp(DB_Get_DeviceFwVer(), "1.0.0.0") == 0 && DB_Get_RouterSSID()[0] == '\0')
        return "defaults";
    return "mixed";
}

TEST_F(PowerCutTest, EveryCutOfASaveLeavesOldNewOrDefaults) {
    // One save of the 260-byte record: erase (4096 bytes), program 256, program 4.
    struct Cut {
        int after_ops;  // operations that complete; -1: no cut
        uint32_t partial;
        const char *interrupted;
        const char *expected;
    };
    const Cut cuts[] = {
        {0, 0, "erase, nothing done", "old record"},
        {0, 2048, "erase, half the sector", "defaults"},
        {0, 4095, "erase, all but one byte", "defaults"},
        {1, 0, "program of bytes 0-255, nothing done", "defaults"},
        {1, 128, "program of bytes 0-255, first 128", "defaults"},
        {1, 255, "program of bytes 0-255, first 255", "defaults"},
        {2, 0, "program of bytes 256-259, nothing done", "defaults"},
        {2, 3, "program of bytes 256-259, first 3", "defaults"},
        {-1, 0, "none: the save completes", "new record"},
    };
    TempDir dir;
    std::string table = "| cut during | bindFlag in flash | after power-on |\n|---|---|---|\n";
    int n = 0;
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.interrupted);
        const std::string image = dir.file(("cut" + std::to_string(n++) + ".bin").c_str());
        ASSERT_EQ(jyb_host_flash_open(image.c_str()), 0);
        jyb_host::console_capture_begin();

        // The old record: a bound device, saved and restored at power-on.
        std::memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        DB_Set_BindFlag(1);
        ASSERT_EQ(DB_Set_RouterSSID(u8("old-ssid"), 8), 0);
        ASSERT_EQ(DB_Set_RouterPWD(u8("old-password"), 12), 0);
        OPP_Store_Save();
        ASSERT_EQ(OPP_Store_Loop(), 0);
        const auto old_rec = record_bytes();
        ASSERT_EQ(old_rec, flash_bytes(DB_RECORD_FLASH_ADDR, 260));

        // The new record, saved while the power fails.
        ASSERT_EQ(DB_Set_RouterSSID(u8("a-new-network-name"), 18), 0);
        ASSERT_EQ(DB_Set_RouterPWD(u8("a-new-password"), 14), 0);
        const auto new_rec = record_bytes();
        OPP_Store_Save();
        if (c.after_ops >= 0) jyb_host_flash_cut_power_after(static_cast<unsigned>(c.after_ops), c.partial);
        OPP_Store_Loop();
        EXPECT_EQ(jyb_host_flash_power_is_cut() != 0, c.after_ops >= 0);

        // Power on again from the same file.
        jyb_host_flash_close();
        ASSERT_EQ(jyb_host_flash_open(image.c_str()), 0);
        const unsigned flag = flash_bytes(DB_RECORD_FLASH_ADDR, 1).at(0);
        std::memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
        calls() = Calls{};
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        const std::string got = outcome(old_rec, new_rec);
        jyb_host::console_capture_end();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(calls().connection_config.size(), got == "defaults" ? 0u : 1u) << "a bound device reconnects";

        char row[160];
        std::snprintf(row, sizeof row, "| %s | 0x%02X | %s |\n", c.interrupted, flag, got.c_str());
        table += row;
        jyb_host_flash_close();
    }
    std::printf("%s", table.c_str());
}

}  // namespace
