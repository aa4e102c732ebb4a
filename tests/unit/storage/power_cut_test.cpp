// Saves cut by a power loss at every flash operation, then a power-on from the
// same image file: a bound device comes back with the old record or the new
// one, never with the defaults and never with a mix.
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

// The flash operations of one save, in order, with the bytes each one covers:
// the spare copy (erase, the record at +16 in two page programs, the header
// last), then the record's own sector (erase, two page programs).
struct Op {
    const char *what;
    uint32_t bytes;
};
constexpr Op kSaveOps[] = {
    {"spare erase", 4096},           {"spare record, bytes 16-255", 240}, {"spare record, bytes 256-275", 20},
    {"spare header", 16},            {"record erase", 4096},              {"record bytes 0-255", 256},
    {"record bytes 256-259", 4},
};
constexpr unsigned kOpsPerSave = sizeof kSaveOps / sizeof kSaveOps[0];
constexpr unsigned kFirstRecordOp = 4;  // ops before it leave the record's sector untouched

uint64_t mutating_ops() {
    const jyb_flash_stats_t s = jyb_host_flash_stats();
    return s.programs + s.erases;
}

std::string outcome(const std::vector<std::vector<uint8_t>> &records) {
    const auto now = record_bytes();
    for (size_t i = 0; i < records.size(); ++i)
        if (now == records[i]) return "record " + std::to_string(i);
    if (DB_Get_BindFlag() == 0 && std::strcmp(DB_Get_LoginHost(), "127.0.0.1") == 0) return "defaults";
    return "mixed";
}

void set_network(const char *ssid, const char *password) {
    ASSERT_EQ(DB_Set_RouterSSID(u8(ssid), static_cast<int>(std::strlen(ssid))), 0);
    ASSERT_EQ(DB_Set_RouterPWD(u8(password), static_cast<int>(std::strlen(password))), 0);
}

TEST_F(PowerCutTest, EveryCutOfOneOrTwoSavesLeavesTheOldOrTheNewBoundRecord) {
    if (jyb::store_spare_sector() == 0) GTEST_SKIP() << "built with one copy of the record";
    struct Cut {
        unsigned save;  // 1 or 2: the save during which the power fails; 0: none
        unsigned op;    // index into kSaveOps
        uint32_t done;  // bytes of that operation that take effect
    };
    std::vector<Cut> cuts;
    for (unsigned save = 1; save <= 2; ++save)
        for (unsigned op = 0; op < kOpsPerSave; ++op)
            for (uint32_t done : {0u, kSaveOps[op].bytes / 2, kSaveOps[op].bytes - 1}) cuts.push_back({save, op, done});
    cuts.push_back({0, 0, 0});

    TempDir dir;
    std::string table =
        "| cut during | operation | bytes done | bindFlag at 0xFD000 | after power-on |\n|---|---|---|---|---|\n";
    int n = 0;
    for (const Cut &c : cuts) {
        const std::string row_name = c.save == 0 ? std::string("no cut")
                                                 : "save " + std::to_string(c.save) + ", " + kSaveOps[c.op].what +
                                                       ", " + std::to_string(c.done) + " bytes";
        SCOPED_TRACE(row_name);
        const std::string image = dir.file(("cut" + std::to_string(n++) + ".bin").c_str());
        ASSERT_EQ(jyb_host_flash_open(image.c_str()), 0);
        jyb_host::console_capture_begin();

        // Record 0: a bound device, saved whole.
        jyb::db_reset();
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        DB_Set_BindFlag(1);
        set_network("first-ssid", "first-password");
        OPP_Store_Save();
        ASSERT_EQ(OPP_Store_Loop(), 0);
        std::vector<std::vector<uint8_t>> records{record_bytes()};
        ASSERT_EQ(records[0], flash_bytes(DB_RECORD_FLASH_ADDR, 260));

        // Records 1 and 2, saved one after the other while the power fails.
        if (c.save != 0) jyb_host_flash_cut_power_after((c.save - 1) * kOpsPerSave + c.op, c.done);
        const char *ssids[] = {"second-network-name", "3rd"};
        const char *passwords[] = {"second-password", "third-passphrase-longer"};
        for (int s = 0; s < 2; ++s) {
            const uint64_t before = mutating_ops();
            set_network(ssids[s], passwords[s]);
            records.push_back(record_bytes());
            OPP_Store_Save();
            OPP_Store_Loop();
            if (c.save == 0) {
                EXPECT_EQ(mutating_ops() - before, kOpsPerSave) << "the table lists every operation";
            }
        }
        EXPECT_EQ(jyb_host_flash_power_is_cut() != 0, c.save != 0);

        // Power on again from the same file.
        jyb_host_flash_close();
        ASSERT_EQ(jyb_host_flash_open(image.c_str()), 0);
        const unsigned flag = flash_bytes(DB_RECORD_FLASH_ADDR, 1).at(0);
        jyb::db_reset();
        forget_requests();
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        const std::string got = outcome(records);
        jyb_host::console_capture_end();

        // Until the save touches the record's sector that sector keeps the old
        // record; from the first byte it loses, the checked spare holds the new one.
        const unsigned old_rec = c.save == 0 ? 2 : c.save - 1;
        const bool reached_new = c.save == 0 || c.op > kFirstRecordOp || (c.op == kFirstRecordOp && c.done > 0);
        EXPECT_EQ(got, "record " + std::to_string(reached_new && c.save != 0 ? old_rec + 1 : old_rec));
        EXPECT_EQ(network_request(), TYPE_ReConnection) << "a bound device reconnects";
        EXPECT_EQ(record_bytes(), flash_bytes(DB_RECORD_FLASH_ADDR, 260)) << "the record's sector holds it again";

        char row[200];
        std::snprintf(row, sizeof row, "| %s | %s | %u | 0x%02X | %s |\n",
                      c.save == 0 ? "-" : ("save " + std::to_string(c.save)).c_str(),
                      c.save == 0 ? "none" : kSaveOps[c.op].what, c.done, flag, got.c_str());
        table += row;
        jyb_host_flash_close();
    }
    std::printf("%s", table.c_str());
}

}  // namespace
