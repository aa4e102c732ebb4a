// The record's second copy in the spare sector: its header, what power-on
// makes of it, images written before it existed, and a spare sector that
// cannot be written.
#include <gtest/gtest.h>
#include <zlib.h>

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

// Checks how the store uses its second copy of the record. The tests build record and spare images
// by hand, put them into flash, run a power-on and look at the record in memory, the record's
// sector and the network request that follows. A whole record in its own sector is preferred; a
// spare with a valid checksum replaces one that cannot be used, and failing both the defaults
// apply. Saving goes the other way: the spare is written with the next sequence number and read
// back before the record's sector is erased.
constexpr uint32_t kHeader = 16;

// Builds the raw bytes of a bound device's record. The struct is cleared first so that unset
// fields and the tails behind the texts are zero, since the results are compared byte by byte. The
// ssid must fit its 33-byte field together with the NUL.
std::vector<uint8_t> bound_record(const char *ssid) {
    romdata_t r;
    std::memset(&r, 0, sizeof r);
    r.bindFlag = 1;
    std::strcpy(r.profileVer, "4");
    std::strcpy(r.fwVer, "2.0.1");
    std::strcpy(r.protVer, "1.0.0.0");
    std::strcpy(r.ssid, ssid);
    std::strcpy(r.passwd, "spare-test-password");
    std::strcpy(r.deviceId, "0202000000000000000000000000000007");
    std::strcpy(r.loginHost, "127.0.0.3");
    r.loginPort = 9017;
    r.logLevel = 1;
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    // The top byte is widened before the shift because a plain uint8_t would be promoted to int,
    // and shifting by 24 could then run into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The spare sector's first bytes as the store lays them out: "JREC", sequence,
// length 260, format 1, 0, CRC-32 (zlib's) of the 12 bytes before it and the record.
std::vector<uint8_t> spare_image(uint32_t seq, const std::vector<uint8_t> &rec) {
    // Length 260 is 0x0104, stored low byte first as 4, 1; the next two bytes are the format and
    // the zero.
    std::vector<uint8_t> out = {'J', 'R', 'E', 'C', 0, 0, 0, 0, 4, 1, 1, 0};
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
    uLong crc = crc32(0L, out.data(), 12);
    // The checksum continues from the 12 header bytes into the record and leaves itself out, so a
    // change in either part makes the stored value wrong.
    crc = crc32(crc, rec.data(), static_cast<uInt>(rec.size()));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    out.insert(out.end(), rec.begin(), rec.end());
    return out;
}

// Replaces the start of a sector. The erase comes first because programming cannot turn a 0 bit
// back to 1. Erasing one byte clears the whole sector, which is room enough for the 276 bytes of a
// spare image.
void put(uint32_t addr, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(HAL_Flash_Erase(addr, 1), 0);
    ASSERT_EQ(HAL_Flash_Write(addr, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
}

class SpareCopyTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        spare_ = jyb::store_spare_sector();
        if (spare_ == 0) GTEST_SKIP() << "built with one copy of the record";
        jyb_host::console_capture_begin();
    }
    void TearDown() override {
        jyb_host::console_capture_end();
        StorageTest::TearDown();
    }
    std::vector<uint8_t> spare_bytes() { return flash_bytes(spare_, kHeader + 260); }
    // Plays a restart: the state in memory is dropped while flash stays as it is. Requests are
    // forgotten as well, since a reconnection left from an earlier power-on would make
    // started_bound true for the wrong run.
    void power_on() {
        jyb::db_reset();
        forget_requests();
        ASSERT_EQ(OPP_Store_PowerOn(), 0);
    }
    bool started_bound() { return DB_Get_BindFlag() == 1 && network_request() == TYPE_ReConnection; }
    uint32_t spare_ = 0;
};

// The store erases the spare as a whole sector, so it must start on a sector border, lie behind
// the record's sector and end within the chip.
TEST_F(SpareCopyTest, SpareSectorIsFreeInTheHostLayout) {
    EXPECT_EQ(spare_ % HAL_FLASH_SECTOR_SIZE, 0u);
    EXPECT_GE(spare_, DB_RECORD_FLASH_ADDR + HAL_FLASH_SECTOR_SIZE) << "after the profile area and the record";
    EXPECT_LE(spare_ + HAL_FLASH_SECTOR_SIZE, JYB_HOST_FLASH_SIZE);
}

TEST_F(SpareCopyTest, AnImageWithoutSpareStartsBoundAndGainsOneAtTheNextSave) {
    const auto rec = bound_record("written-before");
    put(DB_RECORD_FLASH_ADDR, rec);  // what a build with one copy leaves
    jyb_host_flash_reset_counters();

    power_on();
    EXPECT_TRUE(started_bound());
    EXPECT_EQ(record_bytes(), rec);
    // No save was asked for, so this pass must leave flash alone; the counters were reset after
    // the image was put in place.
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(jyb_host_flash_stats().erases + jyb_host_flash_stats().programs, 0u) << "power-on writes nothing";
    EXPECT_EQ(spare_bytes(), std::vector<uint8_t>(kHeader + 260, 0xFF));

    ASSERT_EQ(DB_Set_RouterSSID(u8("changed"), 7), 0);
    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    // With an erased spare the numbering begins at 1. The comparison covers header, checksum and
    // record together.
    EXPECT_EQ(spare_bytes(), spare_image(1, record_bytes()));
    EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 260), record_bytes());
}

TEST_F(SpareCopyTest, ASpareReplacesARecordThatIsMissingBrokenOrUnreadable) {
    const auto good = bound_record("from-the-spare");
    auto cut_short = bound_record("cut-short");
    // From byte 128 on the record reads as erased, as if programming had stopped there, while the
    // bind flag at its start still says bound. The flag alone therefore must not be enough to
    // accept a record.
    std::fill(cut_short.begin() + 128, cut_short.end(), 0xFF);
    auto not_ended = bound_record("not-ended");
    // Bytes 39 to 71 are the whole 33-byte field, so no NUL is left in it.
    std::fill(not_ended.begin() + 39, not_ended.begin() + 72, 'x');  // the SSID loses its terminator
    struct Case {
        const char *name;
        std::vector<uint8_t> primary;  // empty: erased
        unsigned failing_reads;        // reads of the record's sector that fail
    };
    // In the last row the record in flash is whole and has a different SSID; the three failing
    // reads are the sole reason to turn to the spare.
    const Case cases[] = {
        {"erased", {}, 0},
        {"cut short", cut_short, 0},
        {"text without end", not_ended, 0},
        {"unreadable", bound_record("unreadable"), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.primary.empty()) {
            ASSERT_EQ(HAL_Flash_Erase(DB_RECORD_FLASH_ADDR, 1), 0);
        } else {
            put(DB_RECORD_FLASH_ADDR, c.primary);
        }
        put(spare_, spare_image(7, good));
        // A count of 0 arms no failure, so the first three rows go through the same line.
        jyb_host_flash_fail_reads(1, c.failing_reads);
        power_on();
        EXPECT_TRUE(started_bound());
        EXPECT_EQ(record_bytes(), good);
        // Checked before any loop pass, so power-on itself must have written the record back.
        EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 260), good) << "put back in the record's sector";

        ASSERT_EQ(DB_Set_RouterSSID(u8("next"), 4), 0);
        OPP_Store_Save();
        ASSERT_EQ(OPP_Store_Loop(), 0);
        // The sequence sits at offset 4 of the header. The spare found carried 7, so a store that
        // started counting afresh would write 1 here.
        EXPECT_EQ(le32(spare_bytes(), 4), 8u) << "the next copy follows the one found";
    }
}

// The spare serves as a replacement and is not weighed against a usable record, even though its
// own checksum is right.
TEST_F(SpareCopyTest, AWholeRecordWinsOverTheSpare) {
    const auto primary = bound_record("in-its-sector");
    put(DB_RECORD_FLASH_ADDR, primary);
    put(spare_, spare_image(3, bound_record("in-the-spare")));
    power_on();
    EXPECT_EQ(record_bytes(), primary);

    auto unbound = primary;
    // A cleared bind flag is a valid state, not damage. Were it treated as a broken record, the
    // spare would bring back the old binding; instead the defaults apply and even the primary's
    // SSID is gone.
    unbound[0] = 0;  // a device unbound since: the defaults, not the spare's bound record
    put(DB_RECORD_FLASH_ADDR, unbound);
    power_on();
    EXPECT_EQ(DB_Get_BindFlag(), 0);
    EXPECT_STREQ(DB_Get_RouterSSID(), "");
    EXPECT_EQ(network_request(), kNoRequest);
}

TEST_F(SpareCopyTest, ADamagedSpareIsNotTaken) {
    const auto rec = bound_record("damaged");
    struct Case {
        const char *name;
        size_t at;  // byte of the spare image changed
        uint8_t xor_with;
    };
    // Each row flips bits in one byte after the checksum was computed. Some results look plausible
    // by themselves, such as the SSID's 'a' turning into 'A' or a sequence of 2 becoming 0x8002,
    // so the checksum has to catch them.
    const Case cases[] = {
        {"magic", 0, 0x01},      {"sequence", 5, 0x80},       {"length", 8, 0x01},         {"format", 10, 0x02},
        {"crc", 13, 0x40},       {"bind flag", kHeader, 0x01}, {"ssid", kHeader + 40, 0x20}, {"last byte", kHeader + 259, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto image = spare_image(2, rec);
        image[c.at] ^= c.xor_with;
        // With the record's sector erased the spare is the one candidate left, so refusing it must
        // end in the defaults.
        ASSERT_EQ(HAL_Flash_Erase(DB_RECORD_FLASH_ADDR, 1), 0);
        put(spare_, image);
        power_on();
        EXPECT_EQ(DB_Get_BindFlag(), 0);
        EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1") << "the defaults";
        EXPECT_EQ(network_request(), kNoRequest);
        // A byte of 0xFF where the bind flag belongs shows that neither the damaged copy nor the
        // defaults were written.
        EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 1)[0], 0xFF) << "nothing put back";
    }
}

TEST_F(SpareCopyTest, EachSaveWritesTheNextSequenceBeforeTheRecord) {
    power_on();
    DB_Set_BindFlag(1);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        const std::string ssid = "network-" + std::to_string(seq);
        ASSERT_EQ(DB_Set_RouterSSID(u8(ssid.c_str()), static_cast<int>(ssid.size())), 0);
        OPP_Store_Save();
        ASSERT_EQ(OPP_Store_Loop(), 0);
        EXPECT_EQ(spare_bytes(), spare_image(seq, record_bytes()));
    }
    // The state in memory is dropped here, so the 4 expected below can come only from the spare's
    // header, which holds 3.
    power_on();  // the sequence goes on from what flash holds
    ASSERT_EQ(DB_Set_RouterSSID(u8("after-restart"), 13), 0);
    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(spare_bytes(), spare_image(4, record_bytes()));
}

// A failed check of the spare leaves the old record in place for two saves; the third gives up on
// the spare and writes the record alone. The failures are counted across separate saves, and the
// change stays in memory meanwhile, so the last attempt still stores it.
TEST_F(SpareCopyTest, ASpareThatFailsItsCheckKeepsTheRecordTwiceThenOneCopyIsSaved) {
    const auto old_rec = bound_record("old");
    put(DB_RECORD_FLASH_ADDR, old_rec);
    power_on();
    ASSERT_EQ(DB_Set_RouterSSID(u8("new"), 3), 0);
    const auto new_rec = record_bytes();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The capture is restarted so that the text examined belongs to this attempt alone.
        jyb_host::console_capture_end();
        jyb_host::console_capture_begin();
        OPP_Store_Save();
        // Armed after the save request and before the loop pass, because the count starts here and
        // the pass does the reading. The first read passes and the second fails.
        jyb_host_flash_fail_reads(2, 1);  // the read-back of the spare's header
        const int rc = OPP_Store_Loop();
        const std::string out = jyb_host::console_capture_peek();
        if (attempt < 3) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 260), old_rec) << "not erased without a checked spare";
            EXPECT_NE(out.find("Write spare storeKPT error"), std::string::npos);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 260), new_rec) << "saved alone";
            // This text begins with the message of the earlier attempts, so the longer form is
            // what shows the change to a single copy.
            EXPECT_NE(out.find("Write spare storeKPT error, saving one copy"), std::string::npos);
        }
    }
    // A working spare sector takes over again.
    ASSERT_EQ(DB_Set_RouterSSID(u8("newer"), 5), 0);
    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    const auto spare = spare_bytes();
    // Only the record behind the 16 header bytes is compared; the sequence reached after the
    // failed attempts is left open.
    EXPECT_EQ(std::vector<uint8_t>(spare.begin() + kHeader, spare.end()), record_bytes());
    EXPECT_EQ(flash_bytes(DB_RECORD_FLASH_ADDR, 260), record_bytes());
}

}  // namespace
