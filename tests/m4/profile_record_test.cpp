// The device profile's translation and the persisted record on the Cortex-M4:
// the profile is loaded from the flash chip, the record is saved to it, and both
// must come out byte for byte as on the host.
#include <stddef.h>
#include <string.h>

#include "core/error.h"
#include "m4_board.h"
#include "m4_test.h"
#include "plat/flash.h"
#include "profile/profile.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

// One entry as it lies in flash: id, type, length, unused, 20 name bytes, link.
void put_entry(uint8_t *at, uint8_t id, uint8_t type, uint8_t len, const char *name) {
    // Zeroing first ends the name with zero bytes, as memcpy copies no terminator. The name must
    // fit in bytes 4 to 23, or it would run into the link at byte 24.
    memset(at, 0, PROFILE_ENTRY_SIZE);
    at[0] = id;
    at[1] = type;
    at[2] = len;
    memcpy(at + 4, name, strlen(name));
    at[24] = 1;
}

// Puts a six-entry profile into erased flash and loads it, so that a test does not depend on what
// ran before. The old profile is dropped first, and OPP_Profile_Init runs only if the write
// returned 0.
bool load_profile() {
    m4_flash_erase_all();
    memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
    OPP_Profile_DeInit();
    static uint8_t area[7 * PROFILE_ENTRY_SIZE];
    put_entry(area + 0 * PROFILE_ENTRY_SIZE, 5, DP_TYPE_BOOL, 1, "power");
    put_entry(area + 1 * PROFILE_ENTRY_SIZE, 7, DP_TYPE_VALUE, 2, "temp");
    put_entry(area + 2 * PROFILE_ENTRY_SIZE, 8, DP_TYPE_ENUM, 1, "mode");
    put_entry(area + 3 * PROFILE_ENTRY_SIZE, 6, DP_TYPE_STRING, 8, "label");
    put_entry(area + 4 * PROFILE_ENTRY_SIZE, 9, DP_TYPE_RAW, 2, "blob");
    // Type 7 matches none of the record types the other entries use; RecordToNameAndValue needs
    // this entry for its unknown-type row, which expects -71.
    put_entry(area + 5 * PROFILE_ENTRY_SIZE, 10, 7, 1, "odd");
    memset(area + 6 * PROFILE_ENTRY_SIZE, 0xFF, PROFILE_ENTRY_SIZE);
    return DB_Write_Profile(0, area, sizeof area) == 0 && OPP_Profile_Init() == 0;
}

// Feeds raw records to OPP_Profile_Parse2Server. A record is id, type, value length, then the
// value: 7, 1, 2, 0x01, 0x2C is id 7 with the two-byte value 1 * 256 + 44 = 300. A length byte
// that promises more than the record holds gives -84; a length or type that does not suit the
// entry gives -74.
M4_TEST(profile, RecordToNameAndValue) {
    REQUIRE(CHECK(load_profile()));
    struct Case {
        const char *what;
        uint8_t record[8];
        int len;
        int rc;
        // Null means the output is not checked. Rows that fail after the id was found still expect
        // the name.
        const char *name, *value;
    } const cases[] = {
        {"bool, any nonzero byte is true", {5, 0, 1, 7}, 4, 0, "power", "true"},
        {"bool false", {5, 0, 1, 0}, 4, 0, "power", "false"},
        {"bool with two bytes", {5, 0, 2, 0, 1}, 5, -74, "power", nullptr},
        {"value, big-endian", {7, 1, 2, 0x01, 0x2C}, 5, 0, "temp", "300"},
        {"value, bytes unsigned", {7, 1, 1, 0xC8}, 4, 0, "temp", "200"},
        {"value, four bytes", {7, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 7, 0, "temp", "4294967295"},
        {"value, five bytes", {7, 1, 5, 0, 0, 0, 0, 1}, 8, -74, "temp", nullptr},
        {"value, shorter than its length byte", {7, 1, 3, 1, 2}, 5, -84, "temp", nullptr},
        {"enum", {8, 2, 1, 3}, 4, 0, "mode", "3"},
        {"string", {6, 3, 5, 'h', 'e', 'l', 'l', 'o'}, 8, 0, "label", "hello"},
        {"raw, lower-case hex", {9, 4, 2, 0xAB, 0x01}, 5, 0, "blob", "ab01"},
        {"type differs from the profile", {7, 3, 1, '1'}, 4, -74, "temp", nullptr},
        {"type unknown", {10, 7, 1, 1}, 4, -71, "odd", nullptr},
        {"id not in the profile", {99, 0, 1, 1}, 4, -42, nullptr, nullptr},
        {"three bytes", {5, 0, 1}, 3, -84, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        M4_CASE(c.what);
        char name[20], value[256];
        // Both lengths go in as buffer sizes and come back as text lengths, so they are set anew
        // for each row.
        int32_t name_len = sizeof name, value_len = sizeof value;
        CHECK_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, reinterpret_cast<const char *>(c.record),
                                          c.len),
                 c.rc);
        // The error is also kept as a positive number: a returned -84 means 84 here, and a success
        // must leave 0.
        CHECK_EQ(jyb::last_error(), -c.rc);
        if (c.name != nullptr) CHECK_TEXT(name, static_cast<size_t>(name_len), c.name);
        if (c.value != nullptr) CHECK_TEXT(value, static_cast<size_t>(value_len), c.value);
    }
    OPP_Profile_DeInit();
}

// The way back, from name and text to record. Numbers take the fewest bytes that hold them: 255
// needs one, 300 two and 65536 three (1, 0, 0). The entry for temp gives length 2, yet four bytes
// pass, so that length does not bound the number.
M4_TEST(profile, NameAndValueToRecord) {
    REQUIRE(CHECK(load_profile()));
    struct Case {
        const char *name, *text;
        int rc;
        uint8_t record[8];
        int len;
    } const cases[] = {
        {"power", "1", 0, {5, 0, 1, 1}, 4},
        {"power", "true", 0, {5, 0, 1, 1}, 4},
        {"power", "FALSE", 0, {5, 0, 1, 0}, 4},
        {"power", "True", -71, {}, 0},
        {"temp", "300", 0, {7, 1, 2, 0x01, 0x2C}, 5},
        {"temp", "255", 0, {7, 1, 1, 0xFF}, 4},
        {"temp", "65536", 0, {7, 1, 3, 1, 0, 0}, 6},
        {"temp", "4294967295", 0, {7, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 7},
        {"temp", "4294967296", -71, {}, 0},
        {"temp", "-5", -71, {}, 0},
        {"mode", "2", 0, {8, 2, 1, 2}, 4},
        {"label", "hi", 0, {6, 3, 2, 'h', 'i'}, 5},
        {"blob", "A1b2", 0, {9, 4, 2, 0xA1, 0xB2}, 5},
        {"blob", "xyz", -71, {}, 0},
        {"Power", "1", -42, {}, 0},
    };
    for (const Case &c : cases) {
        M4_CASE(c.text);
        char out[32];
        memset(out, '#', sizeof out);
        int out_len = sizeof out;
        CHECK_EQ(OPP_Profile_Parse2Device(out, &out_len, c.name, c.text), c.rc);
        if (c.rc == 0) {
            CHECK_EQ(out_len, c.len);
            CHECK_MEM(out, c.record, static_cast<size_t>(c.len));
        } else {
            // A refused text must leave the caller's size and buffer as they were, here 32 and the
            // fill character.
            CHECK_EQ(out_len, 32);
            CHECK_EQ(out[0], '#');
        }
    }
    OPP_Profile_DeInit();
}

// The offsets are the format in flash, so moving a field would make records already stored read
// back wrongly. loginPort takes bytes 255 and 256; with ordinary alignment a two-byte number would
// move to 256 and push the later fields along.
M4_TEST(record, LayoutIsPackedAt260Bytes) {
    struct Field {
        const char *name;
        size_t offset, want;
    } const fields[] = {
        {"bindFlag", offsetof(romdata_t, bindFlag), 0},       {"profileVer", offsetof(romdata_t, profileVer), 1},
        {"fwVer", offsetof(romdata_t, fwVer), 5},             {"protVer", offsetof(romdata_t, protVer), 22},
        {"ssid", offsetof(romdata_t, ssid), 39},              {"passwd", offsetof(romdata_t, passwd), 72},
        {"deviceId", offsetof(romdata_t, deviceId), 137},     {"pinCope", offsetof(romdata_t, pinCope), 172},
        {"kxup", offsetof(romdata_t, kxup), 205},             {"loginHost", offsetof(romdata_t, loginHost), 222},
        {"loginPort", offsetof(romdata_t, loginPort), 255},   {"selfProcessMode", offsetof(romdata_t, selfProcessMode), 257},
        {"logLevel", offsetof(romdata_t, logLevel), 258},     {"logSwitch", offsetof(romdata_t, logSwitch), 259},
    };
    for (const Field &f : fields) {
        M4_CASE(f.name);
        CHECK_EQ(f.offset, f.want);
    }
    CHECK_EQ(sizeof(romdata_t), 260u);
}

M4_TEST(record, ReachesFlashByteForByte) {
    m4_flash_erase_all();
    memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
    const char device_id[] = "0202ABCDEF0123FAB4567890ABCDEF0123";
    const char pin[] = "p1n-c0de-0123456789abcdefghijklm";
    const char kxup[] = "KXUP0123456789AB";
    // The cast drops const, which is valid only while the setters do no more than read, since some
    // arguments are string literals.
    auto u8 = [](const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); };
    DB_Set_BindFlag(1);
    REQUIRE(CHECK_EQ(DB_Set_ProfileVer(u8("1.2"), 3), 0));
    REQUIRE(CHECK_EQ(DB_Set_DeviceFwVer(u8("2.0.1"), 5), 0));
    REQUIRE(CHECK_EQ(DB_Set_ProtocolVer(u8("1.0.0.0"), 7), 0));
    REQUIRE(CHECK_EQ(DB_Set_RouterSSID(u8("home-net"), 8), 0));
    REQUIRE(CHECK_EQ(DB_Set_RouterPWD(u8("router pass"), 11), 0));
    // This id, the pin and kxup fill their fields but for one byte: here 34 of the 35 bytes from
    // 137 to 171, with a zero left at the end.
    REQUIRE(CHECK_EQ(DB_Set_DeviceID(u8(device_id), 34), 0));
    REQUIRE(CHECK_EQ(DB_Set_PINCode(u8(pin), 32), 0));
    REQUIRE(CHECK_EQ(DB_Set_KXUP(u8(kxup), 16), 0));
    DB_Set_LoginHost("127.0.0.9");
    DB_Set_LoginPort(9017);
    DB_Set_SelfProcessProfile(1);
    DB_Set_logLevel(3);
    DB_Set_logSwitch(1);
    REQUIRE(CHECK_EQ(OPP_Store_Save(), 0));
    REQUIRE(CHECK_EQ(OPP_Store_Loop(), 0));

    uint8_t want[276];
    // Zeroing supplies the terminators and unused tails of the text fields, which put does not
    // write.
    memset(want, 0, 260);
    memset(want + 260, 0xFF, 16);  // nothing written after the record
    auto put = [&](size_t at, const char *s) { memcpy(want + at, s, strlen(s)); };
    want[0] = 1;
    put(1, "1.2");
    put(5, "2.0.1");
    put(22, "1.0.0.0");
    put(39, "home-net");
    put(72, "router pass");
    put(137, device_id);
    put(172, pin);
    put(205, kxup);
    put(222, "127.0.0.9");
    want[255] = 0x39;  // 9017, low byte first
    want[256] = 0x23;
    want[257] = 1;
    want[258] = 3;
    want[259] = 1;
    uint8_t got[276];
    // Reading the chip, not the getters, shows what was stored rather than the copy in memory.
    REQUIRE(CHECK_EQ(flash_chip_read(DB_RECORD_FLASH_ADDR, got, sizeof got), 0));
    // Slices of 23 bytes give a mismatch a nearby offset in the report. 276 bytes make 12 whole
    // slices; the minimum below matters if the size stops dividing evenly.
    for (size_t at = 0; at < sizeof got; at += 23) {
        M4_CASE_N("bytes from offset", static_cast<long>(at));
        const size_t n = sizeof got - at < 23 ? sizeof got - at : 23;
        CHECK_MEM(got + at, want + at, n);
    }
}

}  // namespace
