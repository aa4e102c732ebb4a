// Translation of attribute records to name/value text and back, for every
// attribute type, with inputs and outputs in exactly sized heap buffers.
#include <cJSON.h>

#include "cloud/net_object.h"
#include "core/error.h"
#include "host/kernel_ctl.h"
#include "profile_fixture.h"

using namespace profile_test;

namespace {

// Loads a profile with one attribute for each supported type, plus "odd" with type 7, which both
// directions must refuse with -71. The case tables write types as plain numbers: 0 bool, 1 value,
// 2 enum, 3 string, 4 raw. Changing an id, name or type in SetUp therefore means changing the
// tables too.
class ProfileTranslateTest : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        ASSERT_EQ(load(concat({stored(5, DP_TYPE_BOOL, 1, "power"), stored(7, DP_TYPE_VALUE, 2, "temp"),
                               stored(8, DP_TYPE_ENUM, 1, "mode"), stored(6, DP_TYPE_STRING, 8, "label"),
                               stored(9, DP_TYPE_RAW, 2, "blob"), stored(10, 7, 1, "odd"), end_mark()})),
                  0);
        // Takes away what loading printed, so that the empty-console check in RecordToNameAndValue
        // sees output of the translations alone.
        console();
    }
};

// A record is id, type, length byte, then the value bytes. For example {7, 1, 2, 0x01, 0x2C} is id
// 7, type 1, two bytes, 0x012C = 300.
struct ToServerCase {
    const char *what;
    Bytes record;
    int rc;
    std::string name;   // expected in the name output (also on some failures)
    std::string value;  // expected on success
};

// The error tells which rule was broken: -84 for a record shorter than it claims, -74 for a length
// or type that does not suit the attribute, -71 for an unknown type, -42 for an unknown id. Once
// the id is found the name is written even if the value is then refused, which is why most failing
// cases still expect one. Records with length byte 0 carry a spare fourth byte, because a
// three-byte record is refused with -84.
TEST_F(ProfileTranslateTest, RecordToNameAndValue) {
    const std::vector<ToServerCase> cases = {
        {"bool, any nonzero byte is true", {5, 0, 1, 7}, 0, "power", "true"},
        {"bool false", {5, 0, 1, 0}, 0, "power", "false"},
        {"bool with two bytes", {5, 0, 2, 0, 1}, -74, "power", ""},
        {"value, big-endian", {7, 1, 2, 0x01, 0x2C}, 0, "temp", "300"},
        {"value, bytes unsigned", {7, 1, 1, 0xC8}, 0, "temp", "200"},
        {"value, four bytes", {7, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "temp", "4294967295"},
        {"value, five bytes", {7, 1, 5, 0, 0, 0, 0, 1}, -74, "temp", ""},
        {"value, no bytes", {7, 1, 0, 0}, -74, "temp", ""},
        {"value, shorter than its length byte", {7, 1, 3, 1, 2}, -84, "temp", ""},
        {"enum", {8, 2, 1, 3}, 0, "mode", "3"},
        {"string", {6, 3, 5, 'h', 'e', 'l', 'l', 'o'}, 0, "label", "hello"},
        {"string, claims 10 bytes, has 5", {6, 3, 10, 'h', 'e', 'l', 'l', 'o'}, -84, "label", ""},
        {"string, empty", {6, 3, 0, 0}, -74, "label", ""},
        {"raw, lower-case hex", {9, 4, 2, 0xAB, 0x01}, 0, "blob", "ab01"},
        {"raw, empty", {9, 4, 0, 0}, -74, "blob", ""},
        {"raw, shorter than its length byte", {9, 4, 3, 0xAB, 0x01}, -84, "blob", ""},
        {"type differs from the profile", {7, 3, 1, '1'}, -74, "temp", ""},
        {"type unknown", {10, 7, 1, 1}, -71, "odd", ""},
        {"id not in the profile", {99, 0, 1, 1}, -42, "", ""},
        {"three bytes", {5, 0, 1}, -84, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The allocation ends with the record's last byte, so a translation that trusted a length
        // byte of 10 with only 5 bytes present would read outside it.
        Exact in(c.record);
        Exact name(20);
        Exact value(256);
        // Both lengths go in as capacity and come back as bytes written, so they have to be set
        // again for each case.
        int32_t name_len = 20;
        int32_t value_len = 256;
        EXPECT_EQ(OPP_Profile_Parse2Server(name.get(), &name_len, value.get(), &value_len, in.get(),
                                           static_cast<int32_t>(in.size())),
                  c.rc);
        // The stored error is the positive form of the return code. Since successes follow
        // failures in the table, this also checks that a success resets it to 0.
        EXPECT_EQ(jyb::last_error(), -c.rc);
        if (!c.name.empty()) {
            EXPECT_EQ(name.text(static_cast<size_t>(name_len)), c.name);
        }
        if (c.rc == 0) {
            EXPECT_EQ(value.text(static_cast<size_t>(value_len)), c.value);
        }
    }
    EXPECT_EQ(console(), "");  // translation to the cloud prints nothing
}

// Only raw values need room for a terminator: two bytes give four hex digits and so need 5. The
// digits of 300 fit in 3 bytes and "false" in 5.
TEST_F(ProfileTranslateTest, OutputCapacitiesAreHonoured) {
    struct Case {
        const char *what;
        Bytes record;
        int32_t name_cap, value_cap;
        int rc;
    } cases[] = {
        {"raw needs room for the NUL", {9, 4, 2, 0xAB, 0x01}, 20, 4, -105},
        {"raw fits with the NUL", {9, 4, 2, 0xAB, 0x01}, 20, 5, 0},
        {"false needs five", {5, 0, 1, 0}, 20, 4, -105},
        {"true fits four", {5, 0, 1, 1}, 20, 4, 0},
        {"digits", {7, 1, 2, 0x01, 0x2C}, 20, 2, -105},
        {"digits fit exactly", {7, 1, 2, 0x01, 0x2C}, 20, 3, 0},
        {"string", {6, 3, 3, 'a', 'b', 'c'}, 20, 2, -105},
        {"string fits exactly", {6, 3, 3, 'a', 'b', 'c'}, 20, 3, 0},
        {"name one short", {5, 0, 1, 1}, 4, 8, -105},
        {"name fits exactly", {5, 0, 1, 1}, 5, 8, 0},
        {"negative capacity", {5, 0, 1, 1}, 20, -1, -105},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Exact in(c.record);
        // A capacity of -1 cast straight to size_t would ask for a huge buffer, so the allocation
        // is clamped to 0 while the call below still receives -1.
        Exact name(static_cast<size_t>(std::max(c.name_cap, 0)));
        Exact value(static_cast<size_t>(std::max(c.value_cap, 0)));
        int32_t name_len = c.name_cap;
        int32_t value_len = c.value_cap;
        EXPECT_EQ(OPP_Profile_Parse2Server(name.get(), &name_len, value.get(), &value_len, in.get(),
                                           static_cast<int32_t>(in.size())),
                  c.rc);
        // "power" has five letters, so a smaller capacity means the name itself was refused. Bytes
        // still holding '#' were never written.
        if (c.name_cap < 5) {  // nothing written, capacity left as it was
            EXPECT_EQ(name.text(name.size()), std::string(name.size(), '#'));
            EXPECT_EQ(name_len, c.name_cap);
        }
    }
}

// Each call spoils one argument of an otherwise valid set, so the code returned can only come from
// that argument. A record length of 0 counts as a bad argument (-22), while 3 counts as a cut-off
// record (-84).
TEST_F(ProfileTranslateTest, BadArgumentsToServer) {
    char name[20], value[20];
    int32_t name_len = 20, value_len = 20;
    const char rec[4] = {5, 0, 1, 1};
    EXPECT_EQ(OPP_Profile_Parse2Server(nullptr, &name_len, value, &value_len, rec, 4), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, nullptr, value, &value_len, rec, 4), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, nullptr, &value_len, rec, 4), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, nullptr, rec, 4), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, nullptr, 4), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, rec, 0), -22);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, rec, 3), -84);
}

TEST_F(ProfileTranslateTest, DigitBufferAllocationFailure) {
    Exact in(Bytes{7, 1, 2, 0x01, 0x2C});
    char name[20], value[20];
    int32_t name_len = 20, value_len = 20;
    // Armed right before the call so that the first allocation of the translation fails. The
    // record must be of the value type, whose digits go through an allocated buffer.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, in.get(), 5), -28);
    EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
    EXPECT_NE(console().find(" in func OPP_Profile_Parse2Server!!!\r\n"), std::string::npos);
}

struct ToDeviceCase {
    const char *name;
    std::string text;
    int rc;
    Bytes record;  // expected on success
};

// Bool texts are matched by their beginning, in all lower or all upper case, so "trueish" passes
// and "True" does not. Numbers take the fewest big-endian bytes that hold them: 65536 is 0x010000
// and needs three, while an empty text counts as 0 and still takes one. Anything above 4294967295
// is refused, but leading zeros do no harm. An odd last hex digit is dropped, and names must match
// whole and in case.
TEST_F(ProfileTranslateTest, NameAndValueToRecord) {
    const std::vector<ToDeviceCase> cases = {
        {"power", "1", 0, {5, 0, 1, 1}},
        {"power", "1abc", 0, {5, 0, 1, 1}},
        {"power", "true", 0, {5, 0, 1, 1}},
        {"power", "TRUE", 0, {5, 0, 1, 1}},
        {"power", "trueish", 0, {5, 0, 1, 1}},
        {"power", "0", 0, {5, 0, 1, 0}},
        {"power", "false", 0, {5, 0, 1, 0}},
        {"power", "FALSE", 0, {5, 0, 1, 0}},
        {"power", "True", -71, {}},
        {"power", "yes", -71, {}},
        {"power", "", -71, {}},
        {"temp", "300", 0, {7, 1, 2, 0x01, 0x2C}},
        {"temp", "0", 0, {7, 1, 1, 0}},
        {"temp", "", 0, {7, 1, 1, 0}},
        {"temp", "255", 0, {7, 1, 1, 0xFF}},
        {"temp", "65536", 0, {7, 1, 3, 1, 0, 0}},
        {"temp", "16777215", 0, {7, 1, 3, 0xFF, 0xFF, 0xFF}},
        {"temp", "16777216", 0, {7, 1, 4, 1, 0, 0, 0}},
        {"temp", "4294967295", 0, {7, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"temp", "0004294967295", 0, {7, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"temp", "4294967296", -71, {}},
        {"temp", "99999999999999999999", -71, {}},
        {"temp", "-5", -71, {}},
        {"temp", "1.5", -71, {}},
        {"mode", "2", 0, {8, 2, 1, 2}},
        {"label", "hi", 0, {6, 3, 2, 'h', 'i'}},
        {"label", "", 0, {6, 3, 0}},
        {"blob", "A1b2", 0, {9, 4, 2, 0xA1, 0xB2}},
        {"blob", "abc", 0, {9, 4, 1, 0xAB}},
        {"blob", "", 0, {9, 4, 0}},
        {"blob", "xyz", -71, {}},
        {"odd", "1", -71, {}},
        {"Power", "1", -42, {}},
        {"powe", "1", -42, {}},
        {"powerx", "1", -42, {}},
        {"", "1", -42, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        Exact name{std::string(c.name)};
        Exact text(c.text);
        Exact out(32);
        int out_len = 32;
        EXPECT_EQ(OPP_Profile_Parse2Device(out.get(), &out_len, name.get(), text.get()), c.rc);
        EXPECT_EQ(jyb::last_error(), -c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(Bytes(out.get(), out.get() + out_len), c.record);
        } else {
            // On failure the capacity stays as passed in, so a caller cannot take it for a record
            // length.
            EXPECT_EQ(out_len, 32);
            EXPECT_EQ(out.text(4), "####");  // nothing written on failure
        }
    }
}

// Long texts: the length byte holds at most 255, whatever the capacity.
TEST_F(ProfileTranslateTest, LongValuesToRecord) {
    // A full record is 3 header bytes plus 255 value bytes, 258 in all. Hex text halves: 510 and
    // 511 digits both give 255 bytes, 512 would give 256.
    struct Case {
        const char *name;
        std::string text;
        int rc;
        size_t record_len;
    } cases[] = {
        {"label", std::string(255, 's'), 0, 258},
        {"label", std::string(256, 's'), -71, 0},
        {"blob", std::string(510, 'f'), 0, 258},
        {"blob", std::string(511, 'f'), 0, 258},  // odd digit ignored
        {"blob", std::string(512, 'f'), -71, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.text.size()));
        Exact name{std::string(c.name)};
        Exact text(c.text);
        // Far more room than any of these records needs, so a refusal comes from the length byte's
        // limit (-71) and not from the capacity (-105).
        Exact out(600);
        int out_len = 600;
        EXPECT_EQ(OPP_Profile_Parse2Device(out.get(), &out_len, name.get(), text.get()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(static_cast<size_t>(out_len), c.record_len);
            // Plain char may be signed, in which case 255 would read as -1 without the cast.
            EXPECT_EQ(static_cast<uint8_t>(out.get()[2]), 255);
        }
    }
}

// The room needed is 3 header bytes plus the value: "300" takes 3 + 2 = 5. The unknown name with
// capacity 3 gives -105 and not -42, so too small a buffer is reported before the name is looked
// up.
TEST_F(ProfileTranslateTest, RecordCapacityToDevice) {
    struct Case {
        const char *name;
        const char *text;
        int cap;
        int rc;
    } cases[] = {
        {"label", "hi", 5, 0},       {"label", "hi", 4, -105}, {"blob", "A1b2", 5, 0},   {"blob", "A1b2", 4, -105},
        {"temp", "300", 5, 0},       {"temp", "300", 4, -105}, {"power", "1", 4, 0},     {"power", "1", 3, -105},
        {"nothing", "1", 3, -105},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.cap));
        Exact out(static_cast<size_t>(c.cap));
        int out_len = c.cap;
        EXPECT_EQ(OPP_Profile_Parse2Device(out.get(), &out_len, c.name, c.text), c.rc);
        EXPECT_EQ(out_len, c.cap);  // successes fill it exactly, failures leave it
    }
    char out[8];
    int out_len = 8;
    EXPECT_EQ(OPP_Profile_Parse2Device(nullptr, &out_len, "power", "1"), -22);
    EXPECT_EQ(OPP_Profile_Parse2Device(out, nullptr, "power", "1"), -22);
    EXPECT_EQ(OPP_Profile_Parse2Device(out, &out_len, nullptr, "1"), -22);
    EXPECT_EQ(OPP_Profile_Parse2Device(out, &out_len, "power", nullptr), -22);
}

// Each translation to the device prints the entry, with the value length
// the last translation recorded for it in RAM.
TEST_F(ProfileTranslateTest, DeviceTranslationPrintsTheEntry) {
    char out[8];
    int out_len = 8;
    ASSERT_EQ(OPP_Profile_Parse2Device(out, &out_len, "temp", "70000"), 0);
    std::string log = console();
    // The length shown is still the 2 set at load, although 70000 (0x011170) takes three bytes.
    // That 3 appears only in the print of the next call.
    EXPECT_NE(log.find("Id: 7\r\nType: 1\r\nLen: 2\r\nName: temp\r\n"), std::string::npos);
    // The first call left the record length here, 3 + 3 = 6, so the capacity is restored.
    out_len = 8;
    ASSERT_EQ(OPP_Profile_Parse2Device(out, &out_len, "temp", "1"), 0);
    EXPECT_NE(console().find("Len: 3\r\n"), std::string::npos);
}

// Values the MCU reports go up as JSON members and come back as the same
// records: checked by an independent parser.
TEST_F(ProfileTranslateTest, RecordsSurviveAJsonRoundTrip) {
    // Values must already be in their shortest form, since the way back produces no leading zero
    // bytes for numbers. 0x80000001 has the top bit set to catch signed handling, and the raw
    // value starts with a zero byte to catch handling as a C string.
    const std::vector<Bytes> records = {
        {5, 0, 1, 1}, {7, 1, 4, 0x80, 0, 0, 1}, {8, 2, 1, 3}, {6, 3, 4, 'r', 'o', 'o', 'm'}, {9, 4, 3, 0, 0x7F, 0xFE},
    };
    T_Object *obj = Object_init(512);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(set_obj_start(obj), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        Exact in(records[i]);
        // One byte more than the capacity passed in, leaving room for the terminator added after
        // the call.
        char name[21] = {};
        char value[257] = {};
        int32_t name_len = 20, value_len = 256;
        ASSERT_EQ(OPP_Profile_Parse2Server(name, &name_len, value, &value_len, in.get(),
                                           static_cast<int32_t>(in.size())),
                  0);
        name[name_len] = '\0';
        value[value_len] = '\0';
        if (i != 0) {
            ASSERT_EQ(set_comma(obj), 0);
        }
        const uint8_t type = records[i][DP_FMT_POS_TYPE];
        // Bool, value and enum texts go into the JSON without quotes, all through OBJ_TYPE_BOOL;
        // string and raw texts are quoted.
        const bool bare = type == DP_TYPE_BOOL || type == DP_TYPE_VALUE || type == DP_TYPE_ENUM;
        ASSERT_EQ(set_objs(obj, name, value, bare ? OBJ_TYPE_BOOL : OBJ_TYPE_STRING), 0);
    }
    ASSERT_EQ(set_obj_end(obj), 0);
    // Copied out with its explicit length before the object that owns the buffer is released.
    const std::string json(obj->buf, static_cast<size_t>(obj->buf_len));
    Object_deinit(obj);

    cJSON *root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr) << json;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(root, "power")));
    EXPECT_EQ(cJSON_GetObjectItem(root, "temp")->valuedouble, 2147483649.0);
    EXPECT_EQ(cJSON_GetObjectItem(root, "mode")->valuedouble, 3.0);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "label")->valuestring, "room");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "blob")->valuestring, "007ffe");

    // Back: the server sends names and value texts; numbers as digits.
    const std::vector<std::pair<std::string, std::string>> back = {
        {"power", cJSON_IsTrue(cJSON_GetObjectItem(root, "power")) ? "true" : "false"},
        {"temp", std::to_string(static_cast<uint64_t>(cJSON_GetObjectItem(root, "temp")->valuedouble))},
        {"mode", std::to_string(static_cast<uint64_t>(cJSON_GetObjectItem(root, "mode")->valuedouble))},
        {"label", cJSON_GetObjectItem(root, "label")->valuestring},
        {"blob", cJSON_GetObjectItem(root, "blob")->valuestring},
    };
    // The texts were copied into std::string, so the tree is no longer needed.
    cJSON_Delete(root);
    for (size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(back[i].first);
        // Capacity is exactly the original record's size, so a record that came back longer would
        // fail.
        Exact out(records[i].size());
        int out_len = static_cast<int>(out.size());
        ASSERT_EQ(OPP_Profile_Parse2Device(out.get(), &out_len, back[i].first.c_str(), back[i].second.c_str()), 0);
        EXPECT_EQ(Bytes(out.get(), out.get() + out_len), records[i]);
    }
}

}  // namespace
