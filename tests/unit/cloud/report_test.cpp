// Binary reports of the MCU translated by the profile into the frame's members.
#include <cstring>
#include <string>

#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "pack_fixture.h"
#include "storage/db.h"

namespace pack_test {
namespace {

// Turns on the device's own profile processing with a loaded profile, so that OPP_NET_Pack
// translates MCU blocks instead of needing ready JSON. Tests choose a unit count with set_units()
// and then compare what members() returns.
class ReportTest : public PackTest {
protected:
    void SetUp() override {
        PackTest::SetUp();
        load_profile();
        DB_Set_SelfProcessProfile(1);
        // Taken again after the profile is loaded, so that whatever the loading allocated is part
        // of the starting figure.
        heap_at_start_ = jyb_host_heap_stats();
    }
    // Device id whose unit count is `units` (the last two id digits, hex).
    void set_units(int units) {
        // 13 digits, two hex digits for the count and 19 more digits make 34 characters, and the
        // NUL fills the array. The count therefore sits at offsets 13 and 14. Keep units at or
        // below 0xFF: a third hex digit would make snprintf cut the id.
        char id[35];
        std::snprintf(id, sizeof id, "0202030405060%02X0304050607080901234", units);
        ASSERT_EQ(DB_Set_DeviceID(reinterpret_cast<uint8_t *>(id), 34), 0);
        ASSERT_EQ(get_serialId_max(), units);
    }
    // The members after "time" of the frame the block gives, or the error.
    std::string members(int code, const Bytes &block, int *ret) {
        *ret = OPP_NET_Pack(code, 0, const_cast<uint8_t *>(block.data()), static_cast<int>(block.size()), FROM_MCU,
                            TO_CLOUD);
        if (*ret != 0) {
            // A refused block must not leave a frame behind in the queue.
            EXPECT_TRUE(queue_empty());
            return "";
        }
        Frame f = take();
        EXPECT_NE(Json(f.inner).p, nullptr) << f.inner;
        const size_t t = f.inner.find("\"time\":");
        // The 7 skips the text "time": itself, so the search begins at the first digit and stops
        // at the comma after the number.
        const size_t end = f.inner.find_first_not_of("0123456789", t + 7);
        // Drops the comma in front and the closing brace of the frame. For {"time":5,"a":1}, 16
        // characters long, end is 9, so substr(10, 5) gives "a":1.
        return f.inner.substr(end + 1, f.inner.size() - end - 2);
    }
};

// One block with the outcome expected of it. A failing row has a negative ret and an empty want; a
// null want marks the row that is refused for its length, whose ret is not looked at.
struct Case {
    const char *what;
    int code;
    int units;  // serial ids the device has
    Bytes block;
    int ret;
    const char *want;
};

TEST_F(ReportTest, BlocksToMembers) {
    // A group may open with 0x00 and a serial id. A record is the attribute id, a byte that is
    // constant per attribute here, the value's length and the big-endian value: 02 01 02 01 2C is
    // attribute 2, two bytes, 0x012C = 300. Alarms and faults end with a length-prefixed text and
    // a four-byte time. Only the status rows hold the serial id against the unit count; the
    // resource row passes serial 7 on a device with one unit.
    const Case cases[] = {
        {"status, two records", 2006, 1, {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x01, 0x2C}, 0,
         R"("statusSerials":[{"serialId":"0","statusSerial":[{"statusName":"power","curStatusValue":"false"},)"
         R"({"statusName":"temp","curStatusValue":"300"}]}])"},
        {"status, two groups", 2006, 2,
         {0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x03, 0x02, 0x01, 0x04}, 0,
         R"("statusSerials":[{"serialId":"1","statusSerial":[{"statusName":"power","curStatusValue":"true"}]},)"
         R"({"serialId":"2","statusSerial":[{"statusName":"mode","curStatusValue":"4"}]}])"},
        {"status, serial up to the unit count", 2006, 2, {0x00, 0x02, 0x01, 0x00, 0x01, 0x01}, 0,
         R"("statusSerials":[{"serialId":"2","statusSerial":[{"statusName":"power","curStatusValue":"true"}]}])"},
        {"status, serial beyond the unit count", 2006, 2, {0x00, 0x03, 0x01, 0x00, 0x01, 0x01}, -84, ""},
        {"status, several units need a header", 2006, 2, {0x01, 0x00, 0x01, 0x01, 0x00}, -84, ""},
        {"status, one unit, serial 1", 2006, 1, {0x00, 0x01, 0x01, 0x00, 0x01, 0x01}, -84, ""},
        {"status, header then nothing", 2006, 1, {0x00, 0x05, 0x00, 0x01, 0x00}, -84, ""},
        {"status, record cut", 2006, 1, {0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x02, 0x01}, -84, ""},
        {"status, header cut before its serial id", 2006, 1, {0x01, 0x00, 0x01, 0x01, 0x00}, -84, ""},
        {"status, attribute not in profile", 2006, 1, {0x09, 0x00, 0x01, 0x01, 0x00}, -42, ""},
        {"resources", 2028, 1, {0x00, 0x07, 0x02, 0x01, 0x02, 0x00, 0x10}, 0,
         R"("resourceSerials":[{"serialId":"7","resourceSerial":[{"resourceName":"temp","resourceInfo":"16"}]}])"},
        {"events, one record", 2032, 1, {0x02, 0x01, 0x02, 0x00, 0x10}, 0,
         R"("event":[{"serialId":"0","eventId":"1","eventName":"temp","eventInfo":"16"}])"},
        {"events, two with headers", 2032, 1, {0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x03, 0x03, 0x02, 0x01, 0x09},
         0,
         R"("event":[{"serialId":"2","eventId":"1","eventName":"power","eventInfo":"false"},)"
         R"({"serialId":"3","eventId":"2","eventName":"mode","eventInfo":"9"}])"},
        {"events, trailing header", 2032, 1, {0x01, 0x00, 0x01, 0x01, 0x00, 0x04}, 0,
         R"("event":[{"serialId":"0","eventId":"1","eventName":"power","eventInfo":"true"},{"serialId":"4"}])"},
        {"alarm", 2008, 1,
         {0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x03, 'a', 'b', 'c', 0x5E, 0x0B, 0x1C, 0x80}, 0,
         R"("alarm":{"serialId":"1","statusName":"power","curStatusValue":"true","dscp":"abc",)"
         R"("alarmTime":1577786496})"},
        {"alarm, empty description", 2008, 1, {0x01, 0x00, 0x01, 0x00, 0x00, 0x5E, 0x0B, 0x1C, 0x80}, 0,
         R"("alarm":{"serialId":"0","statusName":"power","curStatusValue":"false","dscp":"",)"
         R"("alarmTime":1577786496})"},
        {"alarm, no time", 2008, 1, {0x01, 0x00, 0x01, 0x00, 0x00, 0x5E, 0x0B}, -53, ""},
        {"alarm, description longer than the block", 2008, 1, {0x01, 0x00, 0x01, 0x00, 0x09, 0x5E, 0x0B, 0x1C, 0x80},
         -75, ""},
        {"fault", 2010, 1,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x02, 'n', 'o', 0x5E, 0x0B, 0x1C, 0x80}, 0,
         R"("error":{"serialId":"0","errorCode":"42","errorInfo":"no","errorTime":1577786496})"},
        {"fault, negative code, no header", 2010, 1, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x01}, 0,
         R"("error":{"serialId":"0","errorCode":"-2","errorInfo":"","errorTime":1})"},
        {"fault, cut after the text", 2010, 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x02, 'n', 'o'}, -53, ""},
        {"fault, text longer than the block", 2010, 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x07, 'n', 'o'}, -75, ""},
        // A fault code starting with 0x00 reads as a header: the format cannot tell.
        {"fault, code starting with 00", 2010, 1, {0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x01, 'x', 0, 0, 0, 2}, 0,
         R"("error":{"serialId":"5","errorCode":"256","errorInfo":"x","errorTime":2})"},
        {"block shorter than five bytes", 2006, 1, {0x01, 0x00, 0x01, 0x05}, 0, nullptr},
        {"no translation for 2012", 2012, 1, {0x01, 0x00, 0x01, 0x01, 0x00}, -1, ""},
        {"unknown report code", 2016, 1, {0x01, 0x00, 0x01, 0x01, 0x00}, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_units(c.units);
        // A known starting value, so that the check at the end of the loop can tell whether a
        // refused report used up a sequence number.
        set_local_sequence(20);
        int ret = 0;
        const std::string got = members(c.code, c.block, &ret);
        if (c.want == nullptr) {
            // dev_data_obj needs five bytes: a four-byte block is not translated.
            EXPECT_EQ(ret, -1);
            continue;
        }
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(got, c.want);
        if (ret != 0) {
            // The return value is the negated error number, so the two must agree; -84 goes with
            // error 84.
            EXPECT_EQ(jyb::last_error(), -ret);
            EXPECT_EQ(get_local_sequence(), 20);
        }
    }
}

// Both codes return -1, so only the console tells them apart. 2012 has to be tried first, because
// the message for 2016 contains the text that must be absent.
TEST_F(ReportTest, UnknownCodesAreLoggedButUntranslatableOnesAreNot) {
    uint8_t block[] = {0x01, 0x00, 0x01, 0x01, 0x00};
    T_Object *obj = Object_init(256);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(dev_data_obj(obj, 2012, block, 5), -1);
    EXPECT_EQ(console().find("Unsupport code"), std::string::npos);
    EXPECT_EQ(dev_data_obj(obj, 2016, block, 5), -1);
    EXPECT_NE(console().find("[Dev Profile] Unsupport code(2016)!!!\r\n"), std::string::npos);
    EXPECT_EQ(dev_data_obj(nullptr, 2006, block, 5), -1);
    EXPECT_EQ(dev_data_obj(obj, 2006, nullptr, 5), -1);
    Object_deinit(obj);
}

// The builders on their own: the shortest block, missing data, empty blocks.
TEST_F(ReportTest, BuildersOnTheirOwn) {
    T_Object *obj = Object_init(256);
    ASSERT_NE(obj, nullptr);
    uint8_t one[] = {0x01, 0x00, 0x01, 0x05};
    // The builder itself accepts four bytes, one less than dev_data_obj asks for. The value 5 also
    // shows that a nonzero byte other than 1 reads as true.
    ASSERT_EQ(status_resources_report(obj, one, 4, 1), 0);
    // The text is taken by buf_len, so the check does not depend on a terminating NUL.
    EXPECT_EQ(std::string(obj->buf, static_cast<size_t>(obj->buf_len)),
              R"("statusSerials":[{"serialId":"0","statusSerial":[{"statusName":"power","curStatusValue":"true"}]}])");
    // Builders append at buf_len; going back to 0 discards the first result.
    obj->buf_len = 0;
    EXPECT_EQ(status_resources_report(obj, nullptr, 5, 1), -22);
    EXPECT_NE(console().find("[Dev Profile] Error at line"), std::string::npos);
    EXPECT_EQ(alarm_report(obj, nullptr, 5), -22);
    EXPECT_EQ(fault_report(obj, nullptr, 5), -22);
    uint8_t three[] = {0x01, 0x00, 0x01};
    EXPECT_EQ(status_resources_report(obj, three, 3, 1), -84);
    EXPECT_EQ(alarm_report(obj, three, 3), -84);
    EXPECT_EQ(events_report(obj, three, 1), -84);
    const int16_t before = obj->buf_len;
    // A stale error is planted so that the next call has something to clear. An empty event block
    // is a success that adds no text, even with a null pointer, whereas null with a length of 5 is
    // an error for the other builders.
    jyb::set_error(5);
    EXPECT_EQ(events_report(obj, nullptr, 0), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(obj->buf_len, before);
    Object_deinit(obj);
}

// A report that does not fit the builder fails instead of being cut.
TEST_F(ReportTest, ReportLongerThanTheBuilderFails) {
    Bytes block;
    // Each five-byte record becomes a 44-character object, so the 300 bytes of input need over
    // 2600 characters, far beyond the 512 given to the builder below.
    for (int i = 0; i < 60; ++i) block.insert(block.end(), {0x02, 0x01, 0x02, 0x01, 0x2C});
    T_Object *obj = Object_init(512);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(status_resources_report(obj, block.data(), static_cast<int>(block.size()), 1), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    Object_deinit(obj);
    // Through the frame, the buffer grows with the block.
    set_local_sequence(0);
    int ret = 0;
    const std::string got = members(2006, block, &ret);
    EXPECT_EQ(ret, 0);
    // members() cuts off the outer braces, so they are put back before parsing.
    Json in(std::string("{") + got + "}");
    const cJSON *groups = in["statusSerials"];
    ASSERT_NE(groups, nullptr);
    // Counting the records shows that none was dropped on the way, which a successful return alone
    // would not.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(groups, 0), "statusSerial")), 60);
}

}  // namespace
}  // namespace pack_test
