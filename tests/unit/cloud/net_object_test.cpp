/*
 * Checks a builder that appends JSON text to a fixed-capacity buffer, covering memory, return
 * codes, console messages and written bytes. Tables pair an append call with the text it must
 * produce, and shared helpers replay each row at chosen amounts of free room, so the expected
 * sizes come from the text itself. Later tests chain the same appends into a whole frame, parse it
 * with cJSON, and repeat the build at smaller capacities. The last group compares console dumps
 * byte for byte. Output is checked between a begin and an end of console capture, so a call under
 * test has to sit inside that pair.
 */
#include "cloud/net_object.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hal/wifi.h"
#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "host_fixture.h"
#include "logger.h"
#include "plat/kernel.h"

namespace {

// Ties the builder's release to scope, so a test that leaves early through an ASSERT still gives
// its memory back. A unique_ptr skips its deleter when it holds null, so a failed Object_init
// never reaches Object_deinit this way.
struct ObjectDeleter {
    void operator()(T_Object *obj) const { Object_deinit(obj); }
};
using ObjectPtr = std::unique_ptr<T_Object, ObjectDeleter>;

// Copies by buf_len because the buffer carries no terminator: a builder of 5 bytes holding 5 bytes
// has nothing after them. The record must have a buffer and a non-negative length, since the cast
// would turn a negative one into a huge size.
std::string text_of(const T_Object *obj) { return std::string(obj->buf, static_cast<size_t>(obj->buf_len)); }

// A builder of prefix + room bytes whose first `prefix` bytes are already
// written, so that exactly `room` bytes are left for the append under test.
ObjectPtr builder_with_room(int room, int prefix = 2) {
    // The capacity is the sum of both parts, so room 0 with the default prefix gives a full
    // two-byte builder. The sum must be at least 1, as Object_init returns null for 0.
    ObjectPtr obj(Object_init(prefix + room));
    if (obj == nullptr) return obj;
    memset(get_cur_obj_buf(obj.get()), 'x', static_cast<size_t>(prefix));
    // The memset only fills bytes; this call moves the append position past them. If it is
    // refused, the builder is dropped and callers see null, the same result as a failed
    // allocation.
    if (set_cur_obj_buf(obj.get(), prefix) != 0) obj.reset();
    return obj;
}

// Accepts exactly one capacity message, whatever line number it carries. For size 8 the text must
// be "[OBJ LEN] Exceeds max size(8), at line ", then digits, then CR LF. Two messages in a row are
// rejected too, because the text between the first prefix and the last CR LF is then no longer
// digits only.
bool is_capacity_log(const std::string &log, int size) {
    const std::string head = "[OBJ LEN] Exceeds max size(" + std::to_string(size) + "), at line ";
    // rfind with position 0 matches at the start only. The extra 3 stands for at least one digit
    // plus CR LF, which also keeps the length computed for substr from wrapping around.
    if (log.rfind(head, 0) != 0 || log.size() < head.size() + 3) return false;
    const std::string line = log.substr(head.size(), log.size() - head.size() - 2);
    return line.find_first_not_of("0123456789") == std::string::npos && log.substr(log.size() - 2) == "\r\n";
}

// Adds nothing to the base fixture; it gives these tests their group name and access to inherited
// state such as heap_at_start_.
class CloudObject : public jyb_test::HostTest {};

using Append = std::function<int(T_Object *)>;

// Runs one append with exactly `room` bytes left after a two-byte prefix and
// checks its result, the capacity log on failure and what it wrote.
void expect_append(const char *name, const Append &append, int room, int want, const std::string &written) {
    // A fresh builder per call keeps one case's bytes and length out of the next. The ASSERT below
    // returns from this helper only, so the calling test goes on with its remaining rows.
    ObjectPtr obj = builder_with_room(room);
    ASSERT_NE(obj, nullptr) << name;
    jyb_host::console_capture_begin();
    EXPECT_EQ(append(obj.get()), want) << name << ", room " << room;
    const std::string log = jyb_host::console_capture_end();
    if (want == 0) {
        EXPECT_EQ(log, "") << name;
    } else {
        // The message must name the full capacity, not the free room: with room 3 after the
        // two-byte prefix it has to say 5.
        EXPECT_TRUE(is_capacity_log(log, obj->buf_size)) << name << ": " << log;
    }
    // Compared after failures as well, which pins down what a refused append leaves behind. The
    // leading "xx" shows that the earlier bytes were not overwritten.
    EXPECT_EQ(text_of(obj.get()), "xx" + written) << name << ", room " << room;
}

void expect_refused_without_buffer(const char *name, const Append &append) {
    // Lives on the stack and must not be handed to Object_deinit. The empty log checked below
    // separates this refusal from a lack of room, which would print the capacity message.
    T_Object no_buf{nullptr, 64, 0};
    jyb_host::console_capture_begin();
    EXPECT_EQ(append(nullptr), -1) << name;
    EXPECT_EQ(append(&no_buf), -1) << name;
    EXPECT_EQ(jyb_host::console_capture_end(), "") << name;
}

// ---- lifecycle --------------------------------------------------------------

TEST_F(CloudObject, InitTakesOneTo32767Bytes) {
    // The two large values matter for a length kept in 16 bits: 32768 would turn negative, and
    // 65536 + 10 would shrink to 10 and look like a valid size. Both must be refused on the full
    // int value.
    for (int size : {0, -5, 32768, 65536 + 10}) EXPECT_EQ(Object_init(size), nullptr) << size;
    for (int size : {1, 32767}) {
        // Taken inside the loop, before the allocation, so each size is measured against its own
        // starting point. The previous builder has already been released at the end of its
        // iteration.
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        ObjectPtr obj(Object_init(size));
        ASSERT_NE(obj, nullptr) << size;
        EXPECT_EQ(obj->buf_size, size);
        EXPECT_EQ(obj->buf_len, 0);
        EXPECT_EQ(get_cur_obj_buf(obj.get()), obj->buf);
        // An exact match, so the builder may not reserve a hidden extra byte, for example for a
        // terminator.
        EXPECT_EQ(jyb_host_heap_stats().bytes_in_use - before.bytes_in_use, sizeof(T_Object) + size);
    }
    // Called directly because ObjectPtr would never pass a null pointer to its deleter.
    Object_deinit(nullptr);
}

TEST_F(CloudObject, InitGivesEverythingBackWhenTheHeapIsShort) {
    // With 2, the record already exists when the buffer allocation fails, so Object_init has to
    // free it before returning null. The block count compared with the fixture's starting value
    // would show a record left behind.
    for (unsigned nth : {1u, 2u}) {  // the record, then the buffer
        jyb_host::console_capture_begin();
        jyb_host_heap_fail_nth(nth, 1);
        EXPECT_EQ(Object_init(64), nullptr) << nth;
        const std::string log = jyb_host::console_capture_end();
        EXPECT_EQ(log.rfind("[malloc] Error at line ", 0), 0u) << log;
        EXPECT_NE(log.find(" in func Object_init!!!\r\n"), std::string::npos) << log;
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use);
    }
}

TEST_F(CloudObject, DeinitFreesARecordWithoutBuffer) {
    // Comes from the kernel heap because Object_deinit releases the record itself. It is held by a
    // plain pointer, as an ObjectPtr would release it a second time at the end of the scope.
    auto *rec = static_cast<T_Object *>(pvPortMalloc(sizeof(T_Object)));
    ASSERT_NE(rec, nullptr);
    *rec = T_Object{nullptr, 0, 0};
    Object_deinit(rec);
}

// ---- direct writes ----------------------------------------------------------

TEST_F(CloudObject, DirectWritesAreAccountedWithinTheCapacity) {
    ObjectPtr obj(Object_init(8));
    ASSERT_NE(obj, nullptr);
    // Direct writing takes two steps: store bytes at the current position, then report their
    // number. Until set_cur_obj_buf accepts the count, the position and buf_len do not move, and
    // the next append would start over these bytes.
    memcpy(get_cur_obj_buf(obj.get()), "QMZ{", 4);
    EXPECT_EQ(set_cur_obj_buf(obj.get(), 4), 0);
    EXPECT_EQ(get_cur_obj_buf(obj.get()), obj->buf + 4);

    jyb_host::console_capture_begin();
    // 4 bytes are used, so 5 more would make 9 in a buffer of 8. The refusal is logged and leaves
    // buf_len at 4, with no clamping to the capacity.
    EXPECT_EQ(set_cur_obj_buf(obj.get(), 5), -1);
    EXPECT_TRUE(is_capacity_log(jyb_host::console_capture_end(), 8));
    EXPECT_EQ(obj->buf_len, 4);

    // A negative count would move the append position in front of the buffer.
    jyb_host::console_capture_begin();
    EXPECT_EQ(set_cur_obj_buf(obj.get(), -1), -1);
    // The lowest 16-bit value is tried next to -1 so that a check relying on narrow arithmetic
    // cannot pass by wrapping. Negative counts are refused without a message, unlike counts that
    // are too large.
    EXPECT_EQ(set_cur_obj_buf(obj.get(), -32768), -1);
    EXPECT_EQ(jyb_host::console_capture_end(), "");
    EXPECT_EQ(obj->buf_len, 4);

    EXPECT_EQ(set_cur_obj_buf(obj.get(), 0), 0);
    EXPECT_EQ(set_cur_obj_buf(obj.get(), 4), 0);  // exactly full
    EXPECT_EQ(obj->buf_len, 8);
    // On a full builder the position is one past the last byte, not null. A non-null result
    // therefore does not mean that there is room to write.
    EXPECT_EQ(get_cur_obj_buf(obj.get()), obj->buf + 8);

    T_Object no_buf{nullptr, 8, 0};
    EXPECT_EQ(get_cur_obj_buf(nullptr), nullptr);
    EXPECT_EQ(get_cur_obj_buf(&no_buf), nullptr);
    EXPECT_EQ(set_cur_obj_buf(nullptr, 1), -1);
    EXPECT_EQ(set_cur_obj_buf(&no_buf, 1), -1);
}

// ---- fixed pieces -----------------------------------------------------------

struct PieceCase {
    const char *name;
    Append append;
    // Exact bytes the call must add. Its size also sets the room for the run, so changing a text
    // changes the tested limits with it.
    std::string text;
};

const std::vector<PieceCase> &piece_cases() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The 0xFF row covers a byte that is negative where char is signed; it must be stored as it is
    // and not be mistaken for a -1 result.
    static const std::vector<PieceCase> cases = {
        {"set_pkg_start", set_pkg_start, "QMZ"},
        {"set_pkg_end", set_pkg_end, "\r\n"},
        {"set_symbol", [](T_Object *o) { return set_symbol(o, ':'); }, ":"},
        {"set_symbol 0xFF", [](T_Object *o) { return set_symbol(o, static_cast<char>(0xFF)); }, "\xFF"},
        {"set_obj_start", set_obj_start, "{"},
        {"set_obj_end", set_obj_end, "}"},
        {"set_struct_start", set_struct_start, "["},
        {"set_struct_end", set_struct_end, "]"},
        {"set_comma", set_comma, ","},
        {"set_quotation_mark", set_quotation_mark, "\""},
    };
    return cases;
}

TEST_F(CloudObject, PiecesFitExactlyAndNeverWhenOneByteShort) {
    for (const PieceCase &c : piece_cases()) {
        // "QMZ" runs with room 3 and then 2, where not even "QM" may appear. A one-byte piece runs
        // with room 1 and then 0, that is, against a full buffer.
        const int len = static_cast<int>(c.text.size());
        expect_append(c.name, c.append, len, 0, c.text);
        expect_append(c.name, c.append, len - 1, -1, "");
        expect_refused_without_buffer(c.name, c.append);
    }
}

TEST_F(CloudObject, FiveBytesHoldHeaderAndTrailerAndNothingMore) {
    ObjectPtr obj(Object_init(5));
    ASSERT_NE(obj, nullptr);
    // 3 bytes of header and 2 of trailer fill the 5 exactly, so the comma that follows is the
    // first byte without a place.
    EXPECT_EQ(set_pkg_start(obj.get()), 0);
    EXPECT_EQ(set_pkg_end(obj.get()), 0);
    jyb_host::console_capture_begin();
    EXPECT_EQ(set_comma(obj.get()), -1);
    EXPECT_TRUE(is_capacity_log(jyb_host::console_capture_end(), 5));
    EXPECT_EQ(obj->buf_len, 5);
    EXPECT_EQ(text_of(obj.get()), "QMZ\r\n");
}

// ---- members ----------------------------------------------------------------

struct MemberCase {
    // Labels the row in failure messages; several rows call the same function with different
    // values.
    const char *name;
    Append append;
    std::string text;  // the whole member, key first
};

int32_t i32(int32_t v) { return v; }

const std::vector<MemberCase> &member_cases() {
    // Static because the lambdas in the table take the addresses of these values and run after
    // this function has returned. Static locals can also be used without a capture.
    static int32_t int_min = INT32_MIN, int_max = INT32_MAX, minus7 = -7, twelve = 12;
    static uint32_t uint_max = UINT32_MAX;
    // Chosen to need zero padding and lower-case conversion: 0x0A must become "0a" and 0x00 must
    // become "00", giving 12 digits without separators.
    static const uint8_t mac[6] = {0x0A, 0xFF, 0x00, 0x01, 0xAB, 0x7C};
    // The STRING rows fix the quoting rule: text that starts with [ or { goes in bare as nested
    // JSON, while "a[1]" is quoted because its bracket comes later. IP rows read the lowest byte
    // first, so 0x0500007F gives 127.0.0.5. Log levels 1 to 4 have their own words and the other
    // tested numbers give "ALL". Some keys differ from the function name, such as "time" for
    // timestamp.
    static const std::vector<MemberCase> cases = {
        // set_objs, one row per value form
        {"INT", [](T_Object *o) { return set_objs(o, "n", &minus7, OBJ_TYPE_INT); }, R"("n":-7)"},
        {"INT min", [](T_Object *o) { return set_objs(o, "n", &int_min, OBJ_TYPE_INT); }, R"("n":-2147483648)"},
        {"UINT max", [](T_Object *o) { return set_objs(o, "n", &uint_max, OBJ_TYPE_UINT); }, R"("n":4294967295)"},
        {"INT2STR", [](T_Object *o) { return set_objs(o, "n", &twelve, OBJ_TYPE_INT2STR); }, R"("n":"12")"},
        {"INT2STR min", [](T_Object *o) { return set_objs(o, "n", &int_min, OBJ_TYPE_INT2STR); },
         R"("n":"-2147483648")"},
        {"INT2STR max", [](T_Object *o) { return set_objs(o, "n", &int_max, OBJ_TYPE_INT2STR); },
         R"("n":"2147483647")"},
        {"BOOL", [](T_Object *o) { return set_objs(o, "b", const_cast<char *>("false"), OBJ_TYPE_BOOL); },
         R"("b":false)"},
        {"NULL", [](T_Object *o) { return set_objs(o, "z", const_cast<char *>("null"), OBJ_TYPE_NULL); },
         R"("z":null)"},
        {"STRING", [](T_Object *o) { return set_objs(o, "status", const_cast<char *>("on"), OBJ_TYPE_STRING); },
         R"("status":"on")"},
        {"STRING empty", [](T_Object *o) { return set_objs(o, "s", const_cast<char *>(""), OBJ_TYPE_STRING); },
         R"("s":"")"},
        {"STRING array", [](T_Object *o) { return set_objs(o, "status", const_cast<char *>("[1,2]"), OBJ_TYPE_STRING); },
         R"("status":[1,2])"},
        {"STRING object", [](T_Object *o) { return set_objs(o, "o", const_cast<char *>(R"({"a":1})"), OBJ_TYPE_STRING); },
         R"("o":{"a":1})"},
        {"STRING bracket inside", [](T_Object *o) { return set_objs(o, "s", const_cast<char *>("a[1]"), OBJ_TYPE_STRING); },
         R"("s":"a[1]")"},
        // named members
        {"code", [](T_Object *o) { return set_obj_code(o, -7); }, R"("code":-7)"},
        {"sequence", [](T_Object *o) { return set_obj_sequence(o, 12); }, R"("sequence":"12")"},
        {"deviceId", [](T_Object *o) { return set_obj_deviceId(o, "D0001"); }, R"("deviceId":"D0001")"},
        {"errorCode", [](T_Object *o) { return set_obj_errorCode(o, "42"); }, R"("errorCode":"42")"},
        {"errorInfo", [](T_Object *o) { return set_obj_errorInfo(o, "no"); }, R"("errorInfo":"no")"},
        {"traceId", [](T_Object *o) { return set_obj_traceId(o, ""); }, R"("traceId":"")"},
        {"firm", [](T_Object *o) { return set_obj_firm(o, "JYB-REALTEK"); }, R"("firm":"JYB-REALTEK")"},
        {"devMac text", [](T_Object *o) { return jyb::set_obj_mac_text(o, "devMac", mac); },
         R"("devMac":"0aff0001ab7c")"},
        {"parentDevMac text", [](T_Object *o) { return jyb::set_obj_mac_text(o, "parentDevMac", mac); },
         R"("parentDevMac":"0aff0001ab7c")"},
        {"ip text", [](T_Object *o) { return jyb::set_obj_ip_text(o, 0x0500007Fu); }, R"("ip":"127.0.0.5")"},
        {"ip text widest", [](T_Object *o) { return jyb::set_obj_ip_text(o, 0xFFFFFFFFu); },
         R"("ip":"255.255.255.255")"},
        {"ip text zero", [](T_Object *o) { return jyb::set_obj_ip_text(o, 0); }, R"("ip":"0.0.0.0")"},
        {"devKXUP", [](T_Object *o) { return set_obj_devKXUP(o, "k1"); }, R"("devKXUP":"k1")"},
        {"PardevMac", [](T_Object *o) { return set_obj_PardevMac(o, "aabbccddeeff"); },
         R"("parentDevMac":"aabbccddeeff")"},
        {"rptType", [](T_Object *o) { return set_obj_rptType(o, 3); }, R"("rptType":"3")"},
        {"type", [](T_Object *o) { return set_obj_type(o, "2"); }, R"("type":"2")"},
        {"logLevel 4", [](T_Object *o) { return set_obj_logLevel(o, 4); }, R"("logLevel":"ERROR")"},
        {"logLevel 3", [](T_Object *o) { return set_obj_logLevel(o, 3); }, R"("logLevel":"WARN")"},
        {"logLevel 2", [](T_Object *o) { return set_obj_logLevel(o, 2); }, R"("logLevel":"INFO")"},
        {"logLevel 1", [](T_Object *o) { return set_obj_logLevel(o, 1); }, R"("logLevel":"DEBUG")"},
        {"logLevel 7", [](T_Object *o) { return set_obj_logLevel(o, 7); }, R"("logLevel":"ALL")"},
        {"logLevel 0", [](T_Object *o) { return set_obj_logLevel(o, 0); }, R"("logLevel":"ALL")"},
        {"logLevel -1", [](T_Object *o) { return set_obj_logLevel(o, -1); }, R"("logLevel":"ALL")"},
        {"message", [](T_Object *o) { return set_obj_message(o, "hi there"); }, R"("message":"hi there")"},
        {"timestamp", [](T_Object *o) { return set_obj_timestamp(o, 4000000000u); }, R"("time":4000000000)"},
        {"errorTime", [](T_Object *o) { return set_obj_errorTime(o, 1577786496u); }, R"("errorTime":1577786496)"},
        {"alarmTime", [](T_Object *o) { return set_obj_alarmTime(o, 0); }, R"("alarmTime":0)"},
        {"serialId", [](T_Object *o) { return set_obj_serialId(o, 0); }, R"("serialId":"0")"},
        {"token", [](T_Object *o) { return set_obj_token(o, "t0k"); }, R"("token":"t0k")"},
        {"model", [](T_Object *o) { return set_obj_model(o, "1"); }, R"("model":"1")"},
        {"modules", [](T_Object *o) { return set_obj_modules(o, R"([{"a":1}])"); }, R"("modules":[{"a":1}])"},
        {"moduleName", [](T_Object *o) { return set_obj_moduleName(o, "wifi"); }, R"("moduleName":"wifi")"},
        {"version", [](T_Object *o) { return set_obj_version(o, "1.0.2"); }, R"("version":"1.0.2")"},
        {"curVersion", [](T_Object *o) { return set_obj_curVersion(o, "1.0.1"); }, R"("curVersion":"1.0.1")"},
        {"name", [](T_Object *o) { return set_obj_name(o, "8710BN"); }, R"("name":"8710BN")"},
        {"dev_version", [](T_Object *o) { return set_obj_dev_version(o, "3"); }, R"("devVersion":"3")"},
        {"profileversion", [](T_Object *o) { return set_obj_profileversion(o, "7"); }, R"("profileVersion":"7")"},
        {"result", [](T_Object *o) { return set_obj_result(o, i32(-56)); }, R"("result":-56)"},
        {"status", [](T_Object *o) { return set_obj_status(o, "{\"x\":0}"); }, R"("status":{"x":0})"},
    };
    return cases;
}

TEST_F(CloudObject, MembersFitExactlyAndLeaveTheKeyWhenTheValueIsOneByteShort) {
    for (const MemberCase &c : member_cases()) {
        const int len = static_cast<int>(c.text.size());
        // Cuts after the first colon, which ends the key. For "code":-7 the key takes 7 bytes and
        // the member 9, so the runs use room 9, 8 and 6. With 8, one byte is left for "-7" and
        // neither character of it may be written.
        const std::string key = c.text.substr(0, c.text.find(':') + 1);
        expect_append(c.name, c.append, len, 0, c.text);
        // The key fits, the value misses one byte: the key stays behind.
        expect_append(c.name, c.append, len - 1, -1, key);
        // Not even the key fits: nothing is written.
        expect_append(c.name, c.append, static_cast<int>(key.size()) - 1, -1, "");
        expect_refused_without_buffer(c.name, c.append);
    }
}

TEST_F(CloudObject, DeviceIdWithRoomForTheKeyOnlyEndsWithTheKey) {
    ObjectPtr obj(Object_init(16));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(set_obj_start(obj.get()), 0);
    jyb_host::console_capture_begin();
    // The brace and the 11 bytes of the quoted key with its colon use 12 of 16. The quoted value
    // needs 7 and only 4 are left, so the key stays without a value.
    EXPECT_EQ(set_obj_deviceId(obj.get(), "D0001"), -1);
    EXPECT_TRUE(is_capacity_log(jyb_host::console_capture_end(), 16));
    EXPECT_EQ(text_of(obj.get()), R"({"deviceId":)");
}

TEST_F(CloudObject, NullValueWritesTheKeyForTheCallerToComplete) {
    ObjectPtr obj(Object_init(32));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(set_obj_start(obj.get()), 0);
    // A null value is a request for the key alone and counts as success. The type passed here has
    // no effect on the outcome: INT is given although an array follows. The caller must append a
    // value next, or the JSON stays incomplete.
    EXPECT_EQ(set_objs(obj.get(), "data", nullptr, OBJ_TYPE_INT), 0);
    EXPECT_EQ(text_of(obj.get()), R"({"data":)");
    ASSERT_EQ(set_struct_start(obj.get()), 0);
    ASSERT_EQ(set_struct_end(obj.get()), 0);
    ASSERT_EQ(set_obj_end(obj.get()), 0);
    EXPECT_EQ(text_of(obj.get()), R"({"data":[]})");

    jyb_host::console_capture_begin();
    // The key has no such special meaning: without one the call is refused, and silently, since
    // this is not a capacity problem.
    EXPECT_EQ(set_objs(obj.get(), nullptr, nullptr, OBJ_TYPE_INT), -1);
    EXPECT_EQ(jyb_host::console_capture_end(), "");
}

TEST_F(CloudObject, UnknownTypesAndNullTextsOfNamedMembersWriteNothing) {
    ObjectPtr obj(Object_init(64));
    ASSERT_NE(obj, nullptr);
    int32_t v = 1;
    // An unknown type has to be noticed before the key is written. Otherwise buf_len would not
    // still be 0 at the end, as it is when a value merely fails to fit after its key.
    for (int type : {6, 7}) {
        EXPECT_EQ(set_objs(obj.get(), "n", &v, static_cast<obj_type_e>(type)), -1) << type;
    }
    // Named text members treat null as an error, in contrast to set_objs, where a null value
    // leaves a bare key for the caller to complete.
    EXPECT_EQ(set_obj_deviceId(obj.get(), nullptr), -1);
    EXPECT_EQ(set_obj_token(obj.get(), nullptr), -1);
    EXPECT_EQ(set_obj_status(obj.get(), nullptr), -1);
    EXPECT_EQ(obj->buf_len, 0);
}

// The radio's answers: whatever the Wi-Fi layer reports is what the member shows,
// and a query that fails leaves no member behind.
TEST_F(CloudObject, RadioMembersFollowTheWifiLayer) {
    // Pairs a member with the Wi-Fi call that supplies its bytes, so the expected text comes from
    // the same source and no address is fixed here.
    struct Case {
        const char *key;
        int (*query)(uint8_t *);
        int (*append)(T_Object *);
    };
    const Case cases[] = {
        {"devMac", HAL_WIFI_GetMacAddr, set_obj_devMac},
        {"parentDevMac", HAL_WIFI_GetBSSID, set_obj_parentDevMac},
    };
    for (const Case &c : cases) {
        ObjectPtr obj(Object_init(64));
        ASSERT_NE(obj, nullptr);
        uint8_t mac[6] = {};
        // Either outcome is acceptable from the Wi-Fi layer; the member has to agree with it. On a
        // failed query even the key must be absent, so the query has to come before the first
        // write.
        if (c.query(mac) == 0) {
            char want[64];
            snprintf(want, sizeof want, "\"%s\":\"%02x%02x%02x%02x%02x%02x\"", c.key, mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
            EXPECT_EQ(c.append(obj.get()), 0) << c.key;
            EXPECT_EQ(text_of(obj.get()), want) << c.key;
        } else {
            EXPECT_EQ(c.append(obj.get()), -1) << c.key;
            EXPECT_EQ(obj->buf_len, 0) << c.key;
        }
        EXPECT_EQ(c.append(nullptr), -1);
    }

    ObjectPtr obj(Object_init(64));
    ASSERT_NE(obj, nullptr);
    // The address comes back as a plain value with no status, so the member is expected to succeed
    // whatever it is. The shifts below print the lowest byte first, and the last one needs no mask
    // because only 8 bits remain.
    const uint32_t ip = HAL_WIFI_GetLoaclIp();
    char want[64];
    snprintf(want, sizeof want, "\"ip\":\"%u.%u.%u.%u\"", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
    EXPECT_EQ(set_obj_ip(obj.get()), 0);
    EXPECT_EQ(text_of(obj.get()), want);
    EXPECT_EQ(set_obj_ip(nullptr), -1);
}

// ---- whole frames -----------------------------------------------------------

// A log frame as the packer builds it, stopping at the first failed step.
int build_frame(T_Object *o) {
    // A writable array because set_objs takes a non-const pointer for its value. The text starts
    // with [ and so goes in as a bare array.
    static char modules[] = R"([{"name":"m1","version":"2"}])";
    // The order of the steps is the order of the bytes. Commas and braces are separate steps,
    // because the member functions write neither; adding a member means adding its comma as well.
    // Each null-valued set_objs is followed at once by the brace that opens its object.
    const std::function<int()> steps[] = {
        [&] { return set_pkg_start(o); },
        [&] { return set_obj_start(o); },
        [&] { return set_obj_code(o, 4006); },
        [&] { return set_comma(o); },
        [&] { return set_obj_token(o, "t0k"); },
        [&] { return set_comma(o); },
        [&] { return set_objs(o, "data", nullptr, OBJ_TYPE_INT); },
        [&] { return set_obj_start(o); },
        [&] { return set_obj_sequence(o, 12); },
        [&] { return set_comma(o); },
        [&] { return set_objs(o, "logInfo", nullptr, OBJ_TYPE_INT); },
        [&] { return set_obj_start(o); },
        [&] { return set_obj_version(o, "1.0"); },
        [&] { return set_comma(o); },
        [&] { return set_obj_traceId(o, ""); },
        [&] { return set_comma(o); },
        [&] { return set_obj_logLevel(o, 2); },
        [&] { return set_comma(o); },
        [&] { return set_obj_timestamp(o, 4000000000u); },
        [&] { return set_comma(o); },
        [&] { return set_obj_result(o, -1); },
        [&] { return set_comma(o); },
        [&] { return set_objs(o, "modules", modules, OBJ_TYPE_STRING); },
        [&] { return set_comma(o); },
        [&] { return set_objs(o, "on", const_cast<char *>("true"), OBJ_TYPE_BOOL); },
        [&] { return set_obj_end(o); },
        [&] { return set_obj_end(o); },
        [&] { return set_obj_end(o); },
        [&] { return set_pkg_end(o); },
    };
    // Stopping at once keeps the output a prefix of the full frame. With capacity 14, the header,
    // brace and "code": key take 11 bytes, and 4006 does not fit in the remaining 3. The next
    // comma would fit, though, and would put a byte where the number belongs.
    for (const auto &step : steps) {
        if (step() != 0) return -1;
    }
    return 0;
}

TEST_F(CloudObject, AFrameIsHeaderJsonTrailerAndParses) {
    ObjectPtr obj(Object_init(1024));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(build_frame(obj.get()), 0);
    const std::string frame = text_of(obj.get());
    // Guards the substr calls below: with fewer than 5 bytes the unsigned subtractions would wrap
    // around.
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(frame.substr(0, 3), "QMZ");
    EXPECT_EQ(frame.substr(frame.size() - 3), "}\r\n");

    // Drops the 3 header bytes and the 2 trailer bytes, leaving the JSON object alone.
    const std::string body = frame.substr(3, frame.size() - 5);
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    ASSERT_NE(root, nullptr) << body;
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(root, "code");
    // Asserted before the field is read, because a missing key yields null and valueint would then
    // be read through it. The string checks need no such step: cJSON_GetStringValue returns null
    // for a missing item and EXPECT_STREQ reports that as a mismatch.
    ASSERT_TRUE(cJSON_IsNumber(code));
    EXPECT_EQ(code->valueint, 4006);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "token")), "t0k");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    ASSERT_TRUE(cJSON_IsObject(data));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(data, "sequence")), "12");
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(data, "logInfo");
    ASSERT_TRUE(cJSON_IsObject(info));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info, "version")), "1.0");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info, "traceId")), "");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info, "logLevel")), "INFO");
    const cJSON *time = cJSON_GetObjectItemCaseSensitive(info, "time");
    ASSERT_TRUE(cJSON_IsNumber(time));
    // Compared as a double because 4000000000 is above the largest 32-bit signed int, 2147483647,
    // so valueint could not hold it.
    EXPECT_EQ(time->valuedouble, 4000000000.0);
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(info, "result");
    ASSERT_TRUE(cJSON_IsNumber(result));
    EXPECT_EQ(result->valueint, -1);
    const cJSON *modules = cJSON_GetObjectItemCaseSensitive(info, "modules");
    ASSERT_TRUE(cJSON_IsArray(modules));
    ASSERT_EQ(cJSON_GetArraySize(modules), 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(modules, 0), "name")), "m1");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(info, "on")));
    // Members keep the order they were appended in.
    EXPECT_STREQ(root->child->string, "code");
    EXPECT_STREQ(root->child->next->string, "token");
    EXPECT_STREQ(root->child->next->next->string, "data");
    cJSON_Delete(root);
}

// Every capacity below the frame's size fails somewhere, never writes past the
// buffer, and what was written is the start of the full frame.
TEST_F(CloudObject, EverySmallerCapacityFailsWithAPrefixOfTheFrame) {
    ObjectPtr ref(Object_init(1024));
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(build_frame(ref.get()), 0);
    const std::string frame = text_of(ref.get());
    const int size = static_cast<int>(frame.size());

    // A capacity equal to the frame's length must be enough, which rules out a reserved terminator
    // byte and gives the loop below its upper limit.
    ObjectPtr exact(Object_init(size));
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(build_frame(exact.get()), 0);
    EXPECT_EQ(text_of(exact.get()), frame);

    // Keeps the many capacity messages off the console. Their text is not compared here, so the
    // result of the closing call is ignored.
    jyb_host::console_capture_begin();
    for (int cap = 1; cap < size; ++cap) {
        ObjectPtr obj(Object_init(cap));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(build_frame(obj.get()), -1) << cap;
        // An ASSERT because the next line copies buf_len bytes, and a length above the capacity
        // would make that copy read past the buffer. At capacity 1 the header does not fit, so the
        // empty text is compared and counts as a prefix.
        ASSERT_LE(obj->buf_len, cap);
        EXPECT_EQ(frame.compare(0, static_cast<size_t>(obj->buf_len), text_of(obj.get())), 0) << cap;
    }
    jyb_host::console_capture_end();
}

// ---- console dumps ----------------------------------------------------------

TEST_F(CloudObject, ObjsShowPrintsTheWrittenBytesOnly) {
    ObjectPtr obj(Object_init(5));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(set_pkg_start(obj.get()), 0);
    obj->buf[3] = '#';  // beyond buf_len: must not show
    jyb_host::console_capture_begin();
    objs_show(obj.get());
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[3]\r\nQMZ\r\n");

    // A full buffer has no terminator after it.
    ASSERT_EQ(set_pkg_end(obj.get()), 0);
    T_Object no_buf{nullptr, 5, 0};
    jyb_host::console_capture_begin();
    // The three calls share one capture, and the expected text holds a single dump. The null
    // record and the one without a buffer must therefore print nothing, not even an empty frame
    // line.
    objs_show(obj.get());
    objs_show(nullptr);
    objs_show(&no_buf);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[5]\r\nQMZ\r\n\r\n");
}

TEST_F(CloudObject, JsonShowBreaksLinesAtBracketsAndCommas) {
    struct Case { std::string json; int len; std::string want; };
    // In these cases a break follows each bracket, brace and comma, and a closing brace also gets
    // one in front of it. Neighbouring breaks merge: the end of {"c":2}} prints 2, } and } on
    // three lines with no blank line between. A closing ] stays on the line of its last element,
    // as in "2]". Zero and negative lengths print just the opening and final breaks.
    const Case cases[] = {
        {R"({"a":[1,2]})", 11, "\r\n{\r\n\"a\":[\r\n1,\r\n2]\r\n}\r\n\r\n"},
        {R"({"a":1,"b":{"c":2}})", 19, "\r\n{\r\n\"a\":1,\r\n\"b\":{\r\n\"c\":2\r\n}\r\n}\r\n\r\n"},
        {"1}", 1, "\r\n1\r\n"},  // the brace beyond len is not looked at
        {"", 0, "\r\n\r\n"},
        {"{}", -3, "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        // Exactly the text's bytes, no terminator: nothing beyond len is read.
        std::vector<char> bytes(c.json.begin(), c.json.end());
        jyb_host::console_capture_begin();
        // An empty vector may return null from data(), which would test the null case instead of
        // zero length. Null has its own check after the loop, with a positive length.
        json_show_by_len(bytes.empty() ? "" : bytes.data(), c.len);
        EXPECT_EQ(jyb_host::console_capture_end(), c.want) << c.json;
    }
    jyb_host::console_capture_begin();
    json_show_by_len(nullptr, 10);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n\r\n");
}

TEST_F(CloudObject, JsonShowTakesAndGivesTheConsoleOnceTheSchedulerRuns) {
    // Has to come before the dump, as the console guard is expected to be in use once the
    // scheduler runs. The text printed must follow the same line-break rules as without it.
    jyb_host_scheduler_start();
    jyb_host::console_capture_begin();
    json_show_by_len("[1]", 3);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[\r\n1]\r\n\r\n");
    EXPECT_NE(s_LogDbgSemaphore, nullptr);  // the console guard was used
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);  // nothing given that was not taken
    // Given back: a second dump does not wait forever.
    jyb_host::console_capture_begin();
    json_show_by_len("{}", 2);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n{\r\n}\r\n\r\n");
}

}  // namespace
