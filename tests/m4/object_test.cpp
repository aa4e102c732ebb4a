// The cloud frame builder on the Cortex-M4: one whole frame byte for byte, and
// every smaller capacity fails inside the buffer with a prefix of it.
#include <string.h>

#include "cloud/net_object.h"
#include "m4_board.h"
#include "m4_test.h"

namespace {

// Checks the frame builder by running one fixed sequence of setter calls into a T_Object and
// comparing its buffer with a known text of 182 bytes. Two tests share build_frame: one gives it
// 1024 bytes and expects the exact text and a silent console, the other gives it each capacity
// from 1 to 181 and expects failure with a correct prefix. A third test checks which sizes
// Object_init accepts and that no heap block is left. Commas and braces are separate calls, so
// their order in build_frame is their order in the text.
const char kFrame[] =
    "QMZ{\"code\":4006,\"token\":\"t0k\",\"data\":{\"sequence\":\"12\",\"logInfo\":{\"version\":\"1.0\","
    "\"traceId\":\"\",\"logLevel\":\"INFO\",\"time\":4000000000,\"result\":-1,\"modules\":[{\"name\":\"m1\"}],"
    "\"on\":true}}}\r\n";

int build_frame(T_Object *o) {
    char modules[] = "[{\"name\":\"m1\"}]";
    char on[] = "true";
    // Stops at the first piece that does not fit, as the library's callers do.
    if (set_pkg_start(o) != 0) return -1;
    if (set_obj_start(o) != 0) return -1;
    if (set_obj_code(o, 4006) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_obj_token(o, "t0k") != 0) return -1;
    if (set_comma(o) != 0) return -1;
    // With a null value set_objs leaves just the name and colon in the frame, and the object
    // opened by the next call becomes the value.
    if (set_objs(o, "data", nullptr, OBJ_TYPE_INT) != 0) return -1;
    if (set_obj_start(o) != 0) return -1;
    if (set_obj_sequence(o, 12) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_objs(o, "logInfo", nullptr, OBJ_TYPE_INT) != 0) return -1;
    if (set_obj_start(o) != 0) return -1;
    if (set_obj_version(o, "1.0") != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_obj_traceId(o, "") != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_obj_logLevel(o, 2) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_obj_timestamp(o, 4000000000u) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_obj_result(o, -1) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    // Although passed as a string type, the array text lands in the frame without quotes and so
    // stays a JSON array.
    if (set_objs(o, "modules", modules, OBJ_TYPE_STRING) != 0) return -1;
    if (set_comma(o) != 0) return -1;
    if (set_objs(o, "on", on, OBJ_TYPE_BOOL) != 0) return -1;
    if (set_obj_end(o) != 0) return -1;
    if (set_obj_end(o) != 0) return -1;
    if (set_obj_end(o) != 0) return -1;
    if (set_pkg_end(o) != 0) return -1;
    return 0;
}

M4_TEST(object, AFrameIsHeaderJsonTrailer) {
    m4_console_capture_begin();
    T_Object *o = Object_init(1024);
    REQUIRE(CHECK(o != nullptr));
    CHECK_EQ(build_frame(o), 0);
    CHECK_TEXT(o->buf, static_cast<size_t>(o->buf_len), kFrame);
    Object_deinit(o);
    size_t log_len = 0;
    m4_console_capture_end(&log_len);
    CHECK_EQ(log_len, 0u);
}

M4_TEST(object, EverySmallerCapacityFailsWithAPrefixOfTheFrame) {
    const int full = static_cast<int>(strlen(kFrame));
    m4_console_capture_begin();
    for (int cap = 1; cap < full; ++cap) {
        M4_CASE_N("capacity", cap);
        // One guard byte past the capacity shows any write beyond it.
        T_Object *o = Object_init(cap + 1);
        if (!CHECK(o != nullptr)) break;
        // The object is told it has one byte less than was allocated; with a capacity of 5, buf[5]
        // belongs to the test as the guard.
        o->buf_size = static_cast<int16_t>(cap);
        o->buf[cap] = '#';
        CHECK_EQ(build_frame(o), -1);
        CHECK(o->buf_len <= cap);
        CHECK_EQ(o->buf[cap], '#');
        CHECK_MEM(o->buf, kFrame, static_cast<size_t>(o->buf_len));
        // The allocated size goes back in, so Object_deinit sees the size that Object_init was
        // given.
        o->buf_size = static_cast<int16_t>(cap + 1);
        Object_deinit(o);
    }
    m4_console_capture_end(nullptr);
}

M4_TEST(object, InitTakesOneTo32767Bytes) {
    // buf_size is set through int16_t elsewhere in these tests; 32767 is the largest value of that
    // type, and 32768 must be refused, not wrapped to a negative size.
    const struct {
        int size;
        bool ok;
    } cases[] = {{0, false}, {-1, false}, {1, true}, {32767, true}, {32768, false}};
    for (const auto &c : cases) {
        M4_CASE_N("size", c.size);
        T_Object *o = Object_init(c.size);
        CHECK_EQ(o != nullptr, c.ok);
        if (o != nullptr) {
            CHECK_EQ(o->buf_size, c.size);
            CHECK_EQ(o->buf_len, 0);
        }
        Object_deinit(o);
    }
    m4_heap_stats_t h;
    m4_heap_stats(&h);
    CHECK_EQ(h.blocks_in_use, 0u);
}

}  // namespace
