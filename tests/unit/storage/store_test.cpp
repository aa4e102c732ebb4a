// The persistent store: power-on, saves on request and by the 20 s check,
// flash read failures, and what reaches the console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "flash.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host/kernel_ctl.h"
#include "storage/store.h"
#include "storage_fixture.h"

using namespace storage_test;

namespace {

const std::string kPin = "SECRETPINSECRETPINSECRETPIN01234";  // 32
const std::string kPassword = "router-secret-passphrase";
const std::string kDeviceId = "0202000000000000000000000000000001";  // 34

// A bound record as a previous run would have saved it.
romdata_t bound_record() {
    // The record starts from all zero bytes because the tests compare it byte by byte: unused
    // string tails and any padding would otherwise hold stray values.
    std::vector<uint8_t> raw(sizeof(romdata_t), 0);
    romdata_t r;
    std::memcpy(&r, raw.data(), sizeof r);
    r.bindFlag = 1;
    std::strcpy(r.profileVer, "7");
    std::strcpy(r.fwVer, "3.1.4");
    std::strcpy(r.protVer, "1.0.0.0");
    std::strcpy(r.ssid, "stored-ssid");
    std::strcpy(r.passwd, kPassword.c_str());
    std::strcpy(r.deviceId, kDeviceId.c_str());
    std::strcpy(r.pinCope, kPin.c_str());
    std::strcpy(r.kxup, "KXUP0123456789AB");
    std::strcpy(r.loginHost, "127.0.0.2");
    r.loginPort = 9100;
    r.selfProcessMode = 1;
    r.logLevel = 2;
    r.logSwitch = 1;
    return r;
}

std::vector<uint8_t> bytes_of(const romdata_t &r) {
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

void put_in_flash(const std::vector<uint8_t> &raw) {
    // Programming flash needs an erased sector, so the erase comes first. That erase also counts
    // in writes(), so a test that counts saves resets the counters after calling this.
    ASSERT_EQ(HAL_Flash_Erase(DB_RECORD_FLASH_ADDR, 1), 0);
    ASSERT_EQ(HAL_Flash_Write(DB_RECORD_FLASH_ADDR, raw.data(), static_cast<uint32_t>(raw.size())), 0);
}

// Empty when the flash read fails, so a comparison with record_bytes() then fails too.
std::vector<uint8_t> stored() { return flash_bytes(DB_RECORD_FLASH_ADDR, sizeof(romdata_t)); }
// Saves that reached the record's sector (a spare copy, when built, has its own).
uint64_t writes() { return jyb_host_flash_sector_erases(DB_RECORD_FLASH_ADDR); }

// Captures the console from before power-on until after the test body, so that a test can peek at
// the store's lines at any point. The flash image and clock come from the base fixture, which is
// set up first and torn down last.
class StoreTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        jyb_host::console_capture_begin();  // the store's lines are checked where they matter
    }
    void TearDown() override {
        console_ = jyb_host::console_capture_end();
        StorageTest::TearDown();
    }
    // Powers on and lets the first pass write whatever power-on requested.
    void power_on_settled() {
        // On the fresh image power-on falls back to defaults and requests a save, which the first
        // pass carries out. Resetting the counters afterwards lets a test expect writes() to start
        // at 0. The clock does not move here, so the 20 s check still counts from tick 0.
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        ASSERT_EQ(OPP_Store_Loop(), 0);
        jyb_host_flash_reset_counters();
    }
    std::string console_;
};

TEST_F(StoreTest, FreshFlashGivesDefaultsAndOneWriteOnTheFirstPass) {
    // Both states are moved away from idle first, so that finding them idle later shows power-on
    // has reset them.
    DB_Set_systemState(SYS_STATE_LOGIN);
    OPP_Manager_SetState(FSM_MGR_Connection);
    ASSERT_EQ(OPP_Store_PowerOn(), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1");
    EXPECT_EQ(DB_Get_LoginPort(), 9017);
    EXPECT_STREQ(DB_Get_ProtocolVer(), "1.0.0.0");
    EXPECT_STREQ(DB_Get_ProfileVer(), "0");
    EXPECT_STREQ(DB_Get_DeviceFwVer(), "1.0.0.0");
    EXPECT_EQ(DB_Get_BindFlag(), 0);
    EXPECT_EQ(DB_Get_systemState(), SYS_STATE_IDLE);
    EXPECT_EQ(network_request(), kNoRequest);
    EXPECT_EQ(manager_state(), FSM_MGR_Idle);
    // Power-on itself only requests the save; the erase happens in the loop pass below.
    EXPECT_EQ(writes(), 0u);

    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(record_bytes(), stored());
    EXPECT_EQ(stored()[0], 0) << "written unbound";
    // The first pass used up the request and left flash equal to the record, so a second pass has
    // nothing to write.
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);

    const std::string out = jyb_host::console_capture_peek();
    // An erased flash byte reads 0xFF, hence 255 for the flag of a record that was never written.
    EXPECT_NE(out.find("StoreKPD.bindFlag = 255\r\n"), std::string::npos);
    EXPECT_NE(out.find("Backup Storage DataBase..."), std::string::npos);
}

TEST_F(StoreTest, BoundRecordIsRestoredWholeAndAsksForReconnection) {
    const auto saved = bytes_of(bound_record());
    put_in_flash(saved);
    // Drops the erase and program done by put_in_flash, so the zeros expected below concern the
    // store alone.
    jyb_host_flash_reset_counters();
    // Set before power-on to show that restoring the record leaves this status byte as it was.
    DB_Set_WifiStatus(0x08);

    ASSERT_EQ(OPP_Store_PowerOn(), 0);
    EXPECT_EQ(saved, record_bytes());
    EXPECT_EQ(DB_Get_WifiStatus(), 0x08) << "the volatile half is not the store's";
    EXPECT_EQ(network_request(), TYPE_ReConnection);
    EXPECT_EQ(manager_state(), FSM_MGR_Connection);
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 0u) << "nothing requested, nothing changed";
    EXPECT_EQ(jyb_host_flash_stats().programs, 0u);

    const std::string out = jyb_host::console_capture_peek();
    EXPECT_NE(out.find("StoreKPD.bindFlag = 1\r\n"), std::string::npos);
    EXPECT_NE(out.find("Read Success Storage DataBase..."), std::string::npos);
}

TEST_F(StoreTest, RecordsThatAreNotBoundOrNotWholeGiveDefaults) {
    romdata_t unbound = bound_record();
    unbound.bindFlag = 0;
    auto cut_short = bytes_of(bound_record());
    // The first 200 bytes still come from a bound record and the rest read as erased flash. Such a
    // record has to be refused as a whole, not restored up to the cut.
    std::fill(cut_short.begin() + 200, cut_short.end(), 0xFF);  // as a write cut by a power loss
    auto bad_log_level = bound_record();
    // One value out of range is enough to reject the record: the other fields are dropped with it,
    // as the empty SSID below shows.
    bad_log_level.logLevel = 9;

    const std::vector<std::vector<uint8_t>> cases = {bytes_of(unbound), cut_short, bytes_of(bad_log_level)};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        put_in_flash(cases[i]);
        // The cases share one process. Without these two resets, the record or request left by one
        // case could decide the checks of the next.
        jyb::db_reset();
        forget_requests();
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
        EXPECT_EQ(DB_Get_BindFlag(), 0);
        EXPECT_STREQ(DB_Get_RouterSSID(), "");
        EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1");
        EXPECT_EQ(network_request(), kNoRequest);
        ASSERT_EQ(OPP_Store_Loop(), 0);
        EXPECT_EQ(record_bytes(), stored()) << "the defaults replace it";
    }
}

TEST_F(StoreTest, TwoRequestsMakeOneWriteAndAnUnchangedRecordNone) {
    power_on_settled();
    ASSERT_EQ(DB_Set_RouterSSID(u8("new-ssid"), 8), 0);
    // A request only marks the record for saving, so the second call adds nothing and the next
    // pass erases the sector once.
    OPP_Store_Save();
    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(jyb_host_flash_sector_erases(DB_RECORD_FLASH_ADDR), 1u);
    EXPECT_EQ(record_bytes(), stored());
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);

    OPP_Store_Save();  // nothing changed since
    // Sampled just before the pass, so the difference is that pass alone: one read of the stored
    // record to compare with, and no erase, which leaves writes() at 1.
    const auto reads = jyb_host_flash_stats().reads;
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(jyb_host_flash_stats().reads, reads + 1) << "the request was served by a comparison";
}

TEST_F(StoreTest, VersionSettersRequestASaveOtherSettersDoNot) {
    power_on_settled();
    // The SSID setter changes the record but requests nothing, and the clock stands still, so this
    // pass has no reason to write. The change goes out with the save that the firmware version
    // setter requests next.
    ASSERT_EQ(DB_Set_RouterSSID(u8("quiet"), 5), 0);
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 0u);
    ASSERT_EQ(DB_Set_DeviceFwVer(u8("1.0.1"), 5), 0);
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);
    ASSERT_EQ(DB_Set_ProfileVer(u8("12"), 2), 0);
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(record_bytes(), stored());
}

TEST_F(StoreTest, AChangeWithoutARequestReachesFlashWithinTwentySeconds) {
    power_on_settled();  // at tick 0; the check repeats every 20 s from there
    for (uint64_t period = 1; period <= 2; ++period) {
        SCOPED_TRACE(period);
        ASSERT_EQ(DB_Set_RouterSSID(u8(period == 1 ? "changed" : "again"), period == 1 ? 7 : 5), 0);
        // Period 1 stops at tick 19999 with no write and gets its write at 20000. Period 2 does
        // the same at 39999 and 40000, which shows that the check starts again after it has fired.
        jyb_host_clock_advance(19999);
        ASSERT_EQ(OPP_Store_Loop(), 0);
        EXPECT_EQ(writes(), period - 1);
        jyb_host_clock_advance(1);
        ASSERT_EQ(OPP_Store_Loop(), 0);
        EXPECT_EQ(writes(), period);
        EXPECT_EQ(record_bytes(), stored());
    }
}

TEST_F(StoreTest, AFailedReadInTheLoopIsReportedAndRetriedAtTheNextCheck) {
    power_on_settled();
    // Moves away from tick 0 so that the requested save and the periodic check fall at different
    // times: the failed pass is at 5000, the check at 20000.
    jyb_host_clock_advance(5000);
    ASSERT_EQ(DB_Set_RouterSSID(u8("pending"), 7), 0);
    OPP_Store_Save();
    // Makes the next flash read fail, and only that one. The pass needs this read to compare flash
    // with the record, so it returns before erasing anything.
    jyb_host_flash_fail_reads(1, 1);
    // Restarting the capture throws away the lines so far, so the error text found below must come
    // from this pass.
    jyb_host::console_capture_end();
    jyb_host::console_capture_begin();
    EXPECT_EQ(OPP_Store_Loop(), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    EXPECT_NE(jyb_host::console_capture_peek().find("Read storeKPT error"), std::string::npos);
    EXPECT_EQ(writes(), 0u);

    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 0u) << "the request was used up";
    // 5000 + 15000 = 20000 ticks. The failed pass did not shift the check, which now finds the
    // SSID still different from flash and writes it.
    jyb_host_clock_advance(15000);  // the check 20 s after power-on
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(record_bytes(), stored());
}

TEST_F(StoreTest, AFailedReadAtPowerOnIsReportedAndRetried) {
    const auto saved = bytes_of(bound_record());
    put_in_flash(saved);

    // The next two reads fail and the third works, all within one power-on call.
    jyb_host_flash_fail_reads(1, 2);
    ASSERT_EQ(OPP_Store_PowerOn(), 0);
    EXPECT_EQ(saved, record_bytes()) << "the third try succeeds";
    EXPECT_EQ(network_request(), TYPE_ReConnection);
    const std::string out = jyb_host::console_capture_peek();
    size_t reports = 0;
    // Each search starts one character past the last match, so every report is counted once: two
    // failed reads, two reports.
    for (size_t at = out.find("Read storeKPT error"); at != std::string::npos; at = out.find("Read storeKPT error", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u);

    // A sector that never reads counts as no record: defaults.
    jyb::db_reset();
    // The first half left a restored record and a reconnection request; both must go, or they
    // would hide what this power-on does.
    forget_requests();
    // Three failures use up the tries. Flash still holds the valid bound record, so the defaults
    // below come from the failed reads and not from its contents. Power-on returns 0 even then.
    jyb_host_flash_fail_reads(1, 3);
    ASSERT_EQ(OPP_Store_PowerOn(), 0);
    EXPECT_EQ(DB_Get_BindFlag(), 0);
    EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1");
    EXPECT_EQ(network_request(), kNoRequest);
}

// Walks the store and the setters through success and failure, since either may print: a retried
// read at power-on, accepted and refused setters, a failed pass and a completed save. The whole
// capture is then searched for the secrets.
TEST_F(StoreTest, SecretsNeverReachTheConsole) {
    put_in_flash(bytes_of(bound_record()));
    jyb_host_flash_fail_reads(1, 1);
    ASSERT_EQ(OPP_Store_PowerOn(), 0);  // restores the PIN and password
    ASSERT_EQ(DB_Set_PINCode(u8(kPin.c_str()), 32), 0);
    ASSERT_EQ(DB_Set_RouterPWD(u8(kPassword.c_str()), static_cast<int>(kPassword.size())), 0);
    // Same text with a length one short of 32, to take the setter's refusal path while it holds a
    // real PIN.
    EXPECT_EQ(DB_Set_PINCode(u8(kPin.c_str()), 31), -1);
    ASSERT_EQ(DB_Set_RouterSSID(u8("other"), 5), 0);
    OPP_Store_Save();
    jyb_host_flash_fail_reads(1, 1);
    EXPECT_EQ(OPP_Store_Loop(), -1);
    // The failed pass used up the first request, so the save has to be requested again.
    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    const std::string out = jyb_host::console_capture_peek();
    // Without this check an empty capture would satisfy every search below.
    EXPECT_NE(out.find("Backup Storage DataBase..."), std::string::npos) << "the capture saw the store";
    EXPECT_EQ(out.find(kPin), std::string::npos);
    // The first eight characters alone would reveal a PIN that was printed cut short.
    EXPECT_EQ(out.find(kPin.substr(0, 8)), std::string::npos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(out.find("router-secret"), std::string::npos);
}

}  // namespace
