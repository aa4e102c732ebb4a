// The device database: record layout, setter bounds, flags and states, the
// profile area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "flash.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "storage/store.h"
#include "storage_fixture.h"

using namespace storage_test;

namespace {

using DbTest = StorageTest;

// Checks the device record and the profile area through the DB calls, with the flash chip played
// by the host. Setters change the record in memory, where record_bytes and the getters see it at
// once; a save asked for with OPP_Store_Save reaches flash in the next OPP_Store_Loop pass.
// Profile data skips that path: DB_Write_Profile and DB_Read_Profile work on flash directly, and
// writing also decides when a sector is erased. Tests that count or break flash operations reset
// the counters or arm the failure just before the call they examine.
const std::string kDeviceId = "0202ABCDEF0123FAB4567890ABCDEF0123";  // 34; digits 13 and 14: "3F"
const std::string kPin = "p1n-c0de-0123456789abcdefghijklm";         // 32
const std::string kKxup = "KXUP0123456789AB";                        // 16

// Lays a text into an expected record as the setters store it, with a NUL right behind. The NUL
// goes to off + text.size(), so rec must reach one byte past the text.
void put(std::vector<uint8_t> &rec, size_t off, const std::string &text) {
    std::memcpy(rec.data() + off, text.data(), text.size());
    rec[off + text.size()] = 0;
}

// A record written through the setters and saved lands in flash byte for byte
// at the offsets of the persisted layout.
TEST_F(DbTest, RecordReachesFlashByteForByte) {
    // The flash is opened on a named image so that the result can also be read from the file
    // itself, without going through the driver.
    TempDir dir;
    const std::string image = dir.file("flash.bin");
    ASSERT_EQ(jyb_host_flash_open(image.c_str()), 0);

    DB_Set_BindFlag(1);
    ASSERT_EQ(DB_Set_ProfileVer(u8("1.2"), 3), 0);
    ASSERT_EQ(DB_Set_DeviceFwVer(u8("2.0.1"), 5), 0);
    ASSERT_EQ(DB_Set_ProtocolVer(u8("1.0.0.0"), 7), 0);
    ASSERT_EQ(DB_Set_RouterSSID(u8("home-net"), 8), 0);
    ASSERT_EQ(DB_Set_RouterPWD(u8("router pass"), 11), 0);
    ASSERT_EQ(DB_Set_DeviceID(u8(kDeviceId.c_str()), 34), 0);
    ASSERT_EQ(DB_Set_PINCode(u8(kPin.c_str()), 32), 0);
    ASSERT_EQ(DB_Set_KXUP(u8(kKxup.c_str()), 16), 0);
    DB_Set_LoginHost("127.0.0.9");
    DB_Set_LoginPort(9017);
    DB_Set_SelfProcessProfile(1);
    DB_Set_logLevel(3);
    DB_Set_logSwitch(1);
    ASSERT_EQ(OPP_Store_Save(), 0);
    // The loop pass carries out the save, so flash may be compared only after it has returned 0.
    ASSERT_EQ(OPP_Store_Loop(), 0);

    // Starting from zeros makes the gaps count too: "home-net" fills 39 to 46 with its NUL at 47,
    // and bytes 48 to 71 must still be zero in the saved record.
    std::vector<uint8_t> expect(260, 0);
    expect[0] = 1;
    put(expect, 1, "1.2");
    put(expect, 5, "2.0.1");
    put(expect, 22, "1.0.0.0");
    put(expect, 39, "home-net");
    put(expect, 72, "router pass");
    put(expect, 137, kDeviceId);
    put(expect, 172, kPin);
    put(expect, 205, kKxup);
    put(expect, 222, "127.0.0.9");
    // 9017 is 0x2339. The port sits at the odd offset 255, right behind the login host's 33 bytes,
    // so the layout has no padding.
    expect[255] = 0x39;  // 9017, low byte first
    expect[256] = 0x23;
    expect[257] = 1;
    expect[258] = 3;
    expect[259] = 1;
    EXPECT_EQ(expect, record_bytes());
    EXPECT_EQ(expect, read_file(image, DB_RECORD_FLASH_ADDR, 260));
    // The save must program exactly 260 bytes: the 16 behind the record still read as erased
    // flash.
    EXPECT_EQ(std::vector<uint8_t>(16, 0xFF), read_file(image, DB_RECORD_FLASH_ADDR + 260, 16));
}

// One row per text field. The offset counts from the start of the record, and the length limits
// leave out the NUL, so a field needs at least max_len + 1 bytes.
struct TextField {
    const char *name;
    int (*set)(uint8_t *, int);
    char *(*get)(void);
    size_t offset;
    int min_len, max_len;
};

// Equal limits mean that one exact length is accepted, as for the 34-character id; a minimum of 0
// allows clearing the field. The offsets repeat the persisted layout, so a change here means that
// records already in flash would be read differently.
const TextField kTextFields[] = {
    {"ssid", DB_Set_RouterSSID, DB_Get_RouterSSID, 39, 0, 32},
    {"passwd", DB_Set_RouterPWD, DB_Get_RouterPWD, 72, 0, 63},
    {"deviceId", DB_Set_DeviceID, DB_Get_DeviceID, 137, 34, 34},
    {"pinCope", DB_Set_PINCode, DB_Get_PINCode, 172, 32, 32},
    {"kxup", DB_Set_KXUP, DB_Get_KXUP, 205, 16, 16},
    {"fwVer", DB_Set_DeviceFwVer, DB_Get_DeviceFwVer, 5, 0, 16},
    {"protVer", DB_Set_ProtocolVer, DB_Get_ProtocolVer, 22, 0, 16},
    {"profileVer", DB_Set_ProfileVer, DB_Get_ProfileVer, 1, 0, 3},
};

TEST_F(DbTest, TextSettersKeepToTheirBounds) {
    // 80 characters exceed the longest length tried, 63 + 1 for the password, so even a setter
    // that wrongly copied would read inside the string. The letter differs from the 'G' of the
    // accepted text, which makes such a copy visible.
    const std::string source(80, 'x');
    for (const TextField &f : kTextFields) {
        SCOPED_TRACE(f.name);
        const auto *raw = reinterpret_cast<const uint8_t *>(DB_Get_StoreHandle());
        // The getter must hand out the address inside the record itself; a pointer to a copy would
        // fail here even with the same text.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(f.get()), raw + f.offset) << "getter returns the field";

        // The longest accepted text, with its NUL right behind it.
        const std::string good(static_cast<size_t>(f.max_len), 'G');
        // A leftover error is planted first, so the 0 read afterwards proves that a successful
        // call clears it.
        jyb::set_error(5);
        ASSERT_EQ(f.set(u8(good.c_str()), f.max_len), 0);
        EXPECT_EQ(jyb::last_error(), 0);
        EXPECT_EQ(good, f.get());
        EXPECT_EQ(raw[f.offset + f.max_len], 0);

        // Refused lengths and a null pointer leave the field as it was.
        for (int len : {f.min_len - 1, f.max_len + 1, -1}) {
            // For the device id the lengths tried are 33, 35 and -1; for a field with minimum 0
            // the first and the last are both -1.
            SCOPED_TRACE(len);
            jyb::set_error(0);
            EXPECT_EQ(f.set(u8(source.c_str()), len), -1);
            EXPECT_EQ(jyb::last_error(), 1);
            EXPECT_EQ(good, f.get());
        }
        // The length is a valid one here, so the null pointer alone must cause the refusal.
        EXPECT_EQ(f.set(nullptr, f.max_len), -1);
        EXPECT_EQ(jyb::last_error(), 1);
        EXPECT_EQ(good, f.get());
    }
}

// The setter writes the new text and its NUL but does not clear the rest of the field. Storing
// "XY" over "abcdef" gives X, Y, NUL, d, e, f, NUL, so code that compares raw records sees the old
// tail.
TEST_F(DbTest, ShorterTextKeepsTheBytesAfterItsNul) {
    ASSERT_EQ(DB_Set_RouterSSID(u8("abcdef"), 6), 0);
    ASSERT_EQ(DB_Set_RouterSSID(u8("XY"), 2), 0);
    EXPECT_STREQ(DB_Get_RouterSSID(), "XY");
    auto rec = record_bytes();
    // The explicit length 7 keeps the part behind the embedded NUL; without it the expected string
    // would end after "XY".
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data()) + 39, 7), std::string("XY\0def\0", 7));
}

// These setters return nothing, so a refusal shows only in the unchanged host and on the console.
// A null pointer and a text of three characters are dropped silently, four characters are
// accepted, and a text above the upper bound is dropped with a message.
TEST_F(DbTest, HostsOutsideTheirBoundsAreIgnored) {
    struct Case {
        void (*set)(const char *);
        char *(*get)(void);
        size_t longest;
        const char *message;
    };
    const Case cases[] = {
        {DB_Set_LoginHost, DB_Get_LoginHost, 32, "[DB] exceeds login host buffer size!!!\r\n"},
        {DB_Set_LinkHost, DB_Get_LinkHost, 15, "[DB] exceeds link host buffer size!!!\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        c.set("host");
        EXPECT_STREQ(c.get(), "host");
        const std::string longest(c.longest, 'h');
        const std::string too_long(c.longest + 1, 'L');
        // The silent refusals and the loud one are captured separately, so a message printed for
        // null or "abc" cannot be mistaken for the one expected below.
        jyb_host::console_capture_begin();
        c.set(nullptr);
        c.set("abc");
        std::string quiet = jyb_host::console_capture_end();
        EXPECT_EQ(quiet, "");
        EXPECT_STREQ(c.get(), "host");
        jyb_host::console_capture_begin();
        c.set(too_long.c_str());
        EXPECT_EQ(jyb_host::console_capture_end(), c.message);
        EXPECT_STREQ(c.get(), "host");
        // The exact upper bound comes last and must still be accepted, which places the limit
        // between c.longest and one more.
        c.set(longest.c_str());
        EXPECT_EQ(longest, c.get());
    }
}

TEST_F(DbTest, PortsAndPlainFlags) {
    // Both bytes have their top bit set and differ, so a sign extension or a swapped byte order
    // would change the value read back.
    DB_Set_LoginPort(0xA1B2);
    EXPECT_EQ(DB_Get_LoginPort(), 0xA1B2);
    auto rec = record_bytes();
    EXPECT_EQ(rec[255], 0xB2);
    EXPECT_EQ(rec[256], 0xA1);
    DB_Set_LinkPort(5683);
    EXPECT_EQ(DB_Get_LinkPort(), 5683);

    // A level above 4 falls back to 0 rather than to the nearest valid level: 5 gives 0, not 4.
    const struct { unsigned char in, level; } levels[] = {{0, 0}, {1, 1}, {4, 4}, {5, 0}, {7, 0}, {255, 0}};
    for (auto l : levels) {
        DB_Set_logLevel(l.in);
        EXPECT_EQ(DB_Get_logLevel(), l.level) << int(l.in);
    }
    // Any non-zero input tried is stored as 1, so 255 reads back as 1.
    const struct { unsigned char in, on; } switches[] = {{0, 0}, {1, 1}, {5, 1}, {255, 1}};
    for (auto s : switches) {
        DB_Set_logSwitch(s.in);
        EXPECT_EQ(DB_Get_logSwitch(), s.on) << int(s.in);
    }
}

// Bit 7 of the Wi-Fi status follows "any upgrade state is non-zero"; the other
// bits stay as they were.
TEST_F(DbTest, BusyBitFollowsTheUpgradeStates) {
    // 0x78 has bits 3 to 6 set and bit 7 clear. Setting the busy bit gives 0xF8, and the lower
    // bits show whether a store disturbed them.
    DB_Set_WifiStatus(0x78);
    struct Step {
        void (*set)(uint8_t);
        uint8_t value;
        uint8_t status;
    };
    // The steps build on each other, so their order matters. After the fourth, profile is 1 and
    // modules 3; clearing the profile leaves modules at 3, so the bit stays until the last step
    // clears that too.
    const Step steps[] = {
        {DB_Set_masterModOtaState, 2, 0xF8},
        {DB_Set_masterModOtaState, 0, 0x78},
        {DB_Set_UpgradeProfileState, 1, 0xF8},
        {DB_Set_modsOtaState, 3, 0xF8},
        {DB_Set_UpgradeProfileState, 0, 0xF8},  // modules still upgrading
        {DB_Set_masterModOtaState, 0, 0xF8},
        {DB_Set_modsOtaState, 0, 0x78},
    };
    int i = 0;
    for (const Step &s : steps) {
        s.set(s.value);
        EXPECT_EQ(DB_Get_WifiStatus(), s.status) << "step " << i++;
    }
    EXPECT_EQ(DB_Get_UpgradeProfileState() | DB_Get_modsOtaState() | DB_Get_masterModOtaState(), 0);

    // A status byte replaced without the bit is put right by the next upgrade-state store.
    DB_Set_modsOtaState(1);
    DB_Set_WifiStatus(0x10);
    // The value is the one already stored, so the setter must recompute the bit even when the
    // state does not change: 0x10 with bit 7 added is 0x90.
    DB_Set_modsOtaState(1);
    EXPECT_EQ(DB_Get_WifiStatus(), 0x90);
}

// The number is read from characters 13 and 14, counted from 0, as one hexadecimal byte. An empty
// id, or one that does not begin with "0202", gives 1 instead.
TEST_F(DbTest, DevSerialIdNumReadsTwoHexDigitsOfA0202Id) {
    EXPECT_EQ(DB_Get_DevSerialIdNum(), 1) << "empty id";
    ASSERT_EQ(DB_Set_DeviceID(u8(kDeviceId.c_str()), 34), 0);
    EXPECT_EQ(DB_Get_DevSerialIdNum(), 0x3F);

    std::string id = kDeviceId;
    // Lower-case digits count as well: 'a' and '0' make 0xA0.
    id[13] = 'a';
    id[14] = '0';
    ASSERT_EQ(DB_Set_DeviceID(u8(id.c_str()), 34), 0);
    EXPECT_EQ(DB_Get_DevSerialIdNum(), 0xA0);

    id[3] = '3';  // "0203..."
    ASSERT_EQ(DB_Set_DeviceID(u8(id.c_str()), 34), 0);
    EXPECT_EQ(DB_Get_DevSerialIdNum(), 1);
}

// Since 13 is odd, the bytes run through all 256 values before repeating; seed 1 starts 1, 14, 27.
// Different seeds give data that differ at each position.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// The area is two sectors of 4096 bytes, so profile offset 4096 is the first byte of kSector1.
constexpr uint32_t kSector0 = DB_PROFILE_FLASH_ADDR;
constexpr uint32_t kSector1 = DB_PROFILE_FLASH_ADDR + 0x1000;

// The write that covers a sector's first byte erases that sector. Offset 4000 with 200 bytes runs
// to 4199 and covers 4096, so the second sector is erased while the first keeps what offset 0
// received.
TEST_F(DbTest, ProfileWriteErasesEachSectorWhenTheRangeFirstReachesIt) {
    auto buf = pattern(300, 1);
    jyb_host_flash_reset_counters();
    ASSERT_EQ(DB_Write_Profile(0, buf.data(), 100), 0);
    EXPECT_EQ(jyb_host_flash_sector_erases(kSector0), 1u);
    EXPECT_EQ(jyb_host_flash_sector_erases(kSector1), 0u);

    ASSERT_EQ(DB_Write_Profile(4000, buf.data(), 200), 0);  // 4096 lies inside
    EXPECT_EQ(jyb_host_flash_sector_erases(kSector0), 1u);
    EXPECT_EQ(jyb_host_flash_sector_erases(kSector1), 1u);

    ASSERT_EQ(DB_Write_Profile(4200, buf.data(), 28), 0);   // nothing new reached
    ASSERT_EQ(DB_Write_Profile(4096, buf.data(), 0), 0);    // an empty write erases nothing
    EXPECT_EQ(jyb_host_flash_stats().erases, 2u);

    // Both reads are needed: the first shows that the write went on over the border, the second
    // that erasing the second sector did not cost the earlier bytes.
    std::vector<uint8_t> got(200);
    ASSERT_EQ(DB_Read_Profile(4000, got.data(), 200), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 200), got) << "across the sector border";
    ASSERT_EQ(DB_Read_Profile(0, got.data(), 100), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), std::vector<uint8_t>(got.begin(), got.begin() + 100));
}

// The write covers 0 to 4095. Taking its end, 4096, as part of the range would erase the second
// sector and lose the 64 bytes placed there.
TEST_F(DbTest, ProfileEndingOnASectorBorderLeavesTheNextSectorAlone) {
    auto old_second = pattern(64, 9);
    ASSERT_EQ(HAL_Flash_Write(kSector1, old_second.data(), 64), 0);
    auto buf = pattern(4096, 3);
    jyb_host_flash_reset_counters();
    ASSERT_EQ(DB_Write_Profile(0, buf.data(), 4096), 0);
    EXPECT_EQ(jyb_host_flash_sector_erases(kSector1), 0u);
    EXPECT_EQ(old_second, flash_bytes(kSector1, 64));
}

// A new profile written in 28-byte entries over an older one reads back exactly:
// each sector was erased before the first entry that reached it.
TEST_F(DbTest, ProfileRewrittenInEntriesOverAnOlderOne) {
    // The area is filled first because programming can only clear bits: without an erase the first
    // byte would become 0x40 & 0x07 = 0x00 instead of 0x07.
    auto old_profile = pattern(DB_PROFILE_AREA_SIZE, 0x40);
    ASSERT_EQ(DB_Write_Profile(0, old_profile.data(), static_cast<int>(old_profile.size())), 0);
    const int entries = 200;  // 5600 bytes: over both sectors
    auto fresh = pattern(28 * entries, 0x07);
    // Entry 146 crosses the border: it starts at 4088, puts 8 bytes into the first sector and 20
    // into the second, and must erase the second before programming either part of it.
    for (int i = 0; i < entries; ++i) ASSERT_EQ(DB_Write_Profile(28u * i, fresh.data() + 28 * i, 28), 0) << i;
    std::vector<uint8_t> got(fresh.size());
    ASSERT_EQ(DB_Read_Profile(0, got.data(), static_cast<int>(got.size())), 0);
    EXPECT_EQ(fresh, got);
}

TEST_F(DbTest, ProfileRequestsOutsideTheAreaOrWithBadArgumentsAreRefused) {
    auto record_before = flash_bytes(DB_RECORD_FLASH_ADDR, 64);
    auto buf = pattern(200, 5);
    jyb_host_flash_reset_counters();
    struct Case {
        uint32_t offset;
        uint8_t *buf;
        int len;
        int result;
    };
    // The area ends at 8192. 8100 + 100 passes it by 8, and 8193 is refused even with length 0.
    // 0xFFFFFF00 read as a signed number is -256, so a signed sum of -56 would seem to fit. The
    // last two rows have a valid offset, which leaves the length or the pointer as the cause.
    const Case cases[] = {
        {8100, buf.data(), 100, -JYB_ETOOLONG},  // would run into the record's sector
        {8193, buf.data(), 0, -JYB_ETOOLONG},
        {0xFFFFFF00u, buf.data(), 200, -JYB_ETOOLONG},
        {0, buf.data(), -1, -JYB_EINVAL},
        {0, nullptr, 10, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        jyb_host::console_capture_begin();
        EXPECT_EQ(DB_Write_Profile(c.offset, c.buf, c.len), c.result);
        // The error code is the result with its sign turned, also for the plain -1, which leaves
        // 1.
        EXPECT_EQ(jyb::last_error(), -c.result);
        EXPECT_EQ(DB_Read_Profile(c.offset, c.buf, c.len), c.result);
        EXPECT_EQ(jyb::last_error(), -c.result);
        jyb_host::console_capture_end();
    }
    const auto s = jyb_host_flash_stats();
    EXPECT_EQ(s.erases + s.programs, 0u);
    EXPECT_EQ(record_before, flash_bytes(DB_RECORD_FLASH_ADDR, 64));
    // 8100 + 92 is exactly 8192, so the check must allow a range that ends on the limit.
    EXPECT_EQ(DB_Write_Profile(8100, buf.data(), 92), 0) << "the area's last bytes are writable";
}

TEST_F(DbTest, ProfileFlashFailuresAreReported) {
    auto buf = pattern(28, 1);
    jyb_host_flash_fail_reads(1, 1);
    EXPECT_EQ(DB_Read_Profile(0, buf.data(), 28), -1);
    EXPECT_EQ(jyb::last_error(), 1);

    jyb_host::console_capture_begin();
    // Offset 0 matters in both writes: it covers a sector's first byte, so each begins with an
    // erase. With no operation allowed to complete, that erase is the one that fails.
    jyb_host_flash_cut_power_after(0, 0);  // the erase fails
    EXPECT_EQ(DB_Write_Profile(0, buf.data(), 28), -JYB_EWRITE);
    // The chip stays off after a cut; without powering it on, the next write would fail at its
    // erase again and never reach the programming step.
    ASSERT_EQ(jyb_host_flash_power_on(), 0);
    jyb_host_flash_cut_power_after(1, 0);  // the erase passes, the write fails
    EXPECT_EQ(DB_Write_Profile(0, buf.data(), 28), -JYB_EWRITE);
    EXPECT_EQ(jyb::last_error(), JYB_EWRITE);
    // Both failures return the same code, so the console lines are what tells the two steps apart.
    std::string out = jyb_host::console_capture_end();
    EXPECT_NE(out.find("[DB] profile sector erase failed\r\n"), std::string::npos);
    EXPECT_NE(out.find("[DB] profile write failed\r\n"), std::string::npos);
}

}  // namespace
