/*
 * Builds the text of one outgoing message piece by piece in a heap buffer of fixed capacity. A
 * T_Object record carries the buffer, its capacity and the bytes used so far; the setters append
 * at the end in call order, so braces, commas and the package start and end are up to the caller.
 * Named members go through set_objs, single symbols through append, and both ask room_for before
 * put copies. Setters return 0 or -1, and the text gets no terminator, so buf_len is its only
 * length.
 */
#include "cloud/net_object.h"

#include <string.h>

#include <charconv>

#include "core/heap.h"
#include "core/log.h"
#include "hal/wifi.h"
#include "text/json_scan.h"

namespace {

// Largest builder: both counts are 16-bit signed.
constexpr int kMaxObjectSize = 32767;

bool usable(const T_Object *obj) { return obj != nullptr && obj->buf != nullptr; }

// Whether n more bytes fit; logs the capacity and the caller's line when not.
// A record whose counts were damaged from outside offers no room at all.
bool room_for(const T_Object *obj, size_t n, int line) {
    size_t left = 0;
    if (obj->buf_len >= 0 && obj->buf_len <= obj->buf_size) left = static_cast<size_t>(obj->buf_size - obj->buf_len);
    // With a capacity of 100 and 98 bytes used, n = 2 still fits and n = 3 is refused.
    if (n <= left) return true;
    jyb::log_printf("[OBJ LEN] Exceeds max size(%d), at line %d\r\n", obj->buf_size, line);
    return false;
}

// Unchecked copy: callers have asked room_for first.
void put(T_Object *obj, const char *p, size_t n) {
    memcpy(obj->buf + obj->buf_len, p, n);
    // The sum stays within 16 bits because room_for kept it at or below buf_size.
    obj->buf_len = static_cast<int16_t>(obj->buf_len + static_cast<int16_t>(n));
}

// All or nothing: a piece that does not fit is left out whole. The line is the calling setter's,
// for the log.
int append(T_Object *obj, const char *p, size_t n, int line) {
    if (!usable(obj)) return -1;
    if (!room_for(obj, n, line)) return -1;
    put(obj, p, n);
    return 0;
}

// Decimal text of a number, optionally in double quotes; "-2147483648" quoted
// is the longest at 13 characters.
struct NumText {
    char text[16];
    size_t len;
};

template <typename Int>
NumText format_number(Int v, bool quoted) {
    NumText n{};
    char *p = n.text;
    char *const end = n.text + sizeof n.text;
    if (quoted) *p++ = '"';
    // end - 1 keeps one byte back for the closing quote; -5 quoted gives the four characters "-5"
    // and len 4.
    p = std::to_chars(p, end - 1, v).ptr;
    if (quoted) *p++ = '"';
    n.len = static_cast<size_t>(p - n.text);
    return n;
}

}  // namespace

extern "C" {

T_Object *Object_init(int max_size) {
    if (max_size < 1 || max_size > kMaxObjectSize) return nullptr;
    jyb::HeapBuf<T_Object> rec(1);
    if (!rec) {
        JYB_LOG_MALLOC_ERROR();
        return nullptr;
    }
    jyb::HeapBuf<char> buf(static_cast<size_t>(max_size));
    if (!buf) {
        JYB_LOG_MALLOC_ERROR();
        return nullptr;
    }
    // Both allocations have succeeded, so ownership passes from the guards to the record and the
    // caller, who frees both with Object_deinit. An earlier return lets the guards free what
    // exists.
    rec[0].buf = buf.release();
    rec[0].buf_size = static_cast<int16_t>(max_size);
    rec[0].buf_len = 0;
    return rec.release();
}

void Object_deinit(T_Object *obj) {
    if (obj == nullptr) return;
    if (obj->buf != nullptr) vPortFree(obj->buf);
    vPortFree(obj);
}

// Write position for a caller that fills the buffer itself; it must write no more than buf_size -
// buf_len bytes and then report the count through set_cur_obj_buf.
char *get_cur_obj_buf(T_Object *obj) {
    if (!usable(obj)) return nullptr;
    return obj->buf + obj->buf_len;
}

// Counts bytes already placed at get_cur_obj_buf's pointer. It only moves forward: a negative len
// is refused, and a len beyond the room leaves buf_len as it was.
int set_cur_obj_buf(T_Object *obj, int len) {
    if (!usable(obj) || len < 0) return -1;
    if (!room_for(obj, static_cast<size_t>(len), __LINE__)) return -1;
    obj->buf_len = static_cast<int16_t>(obj->buf_len + len);
    return 0;
}

int set_pkg_start(T_Object *obj) { return append(obj, "QMZ", 3, __LINE__); }
int set_pkg_end(T_Object *obj) { return append(obj, "\r\n", 2, __LINE__); }
// The brace, comma and quote setters below all come through here, so a full buffer is logged with
// this line for each of them.
int set_symbol(T_Object *obj, char symbol) { return append(obj, &symbol, 1, __LINE__); }
int set_obj_start(T_Object *obj) { return set_symbol(obj, '{'); }
int set_obj_end(T_Object *obj) { return set_symbol(obj, '}'); }
int set_struct_start(T_Object *obj) { return set_symbol(obj, '['); }
int set_struct_end(T_Object *obj) { return set_symbol(obj, ']'); }
int set_comma(T_Object *obj) { return set_symbol(obj, ','); }
int set_quotation_mark(T_Object *obj) { return set_symbol(obj, '"'); }

// type says what value points to: a 32-bit number for the three integer types, a terminated text
// for the others. Number 2005 under the name code becomes "code":2005. With a null value only the
// key and colon are written, and the caller appends the value itself.
int set_objs(T_Object *obj, const char *name, void *value, obj_type_e type) {
    if (!usable(obj) || name == nullptr) return -1;

    // The value's text is settled before anything is written, so that a type
    // this builder does not know leaves no half member behind.
    NumText num{};
    // Stays null for the number types; that is how the code after the switch knows to take num
    // instead.
    const char *text = nullptr;
    size_t text_len = 0;
    bool quoted = false;
    if (value != nullptr) {
        switch (type) {
        case OBJ_TYPE_INT:
            num = format_number(*static_cast<const int32_t *>(value), false);
            break;
        case OBJ_TYPE_UINT:
            num = format_number(*static_cast<const uint32_t *>(value), false);
            break;
        case OBJ_TYPE_INT2STR:
            num = format_number(*static_cast<const int32_t *>(value), true);
            break;
        case OBJ_TYPE_BOOL:
        case OBJ_TYPE_NULL:
            text = static_cast<const char *>(value);
            break;
        case OBJ_TYPE_STRING:
            text = static_cast<const char *>(value);
            // A ready-made array or object is embedded as it is.
            quoted = text[0] != '[' && text[0] != '{';
            break;
        default:
            return -1;
        }
        if (text == nullptr) {
            text = num.text;
            text_len = num.len;
        } else {
            text_len = strlen(text);
        }
    }

    const size_t name_len = strlen(name);
    // The 3 is for the two quotes and the colon: the name code needs 7 bytes.
    if (!room_for(obj, name_len + 3, __LINE__)) return -1;
    put(obj, "\"", 1);
    put(obj, name, name_len);
    put(obj, "\":", 2);
    if (value == nullptr) return 0;

    // On failure here the key stays: the frame is abandoned by its builder anyway.
    if (!room_for(obj, text_len + (quoted ? 2 : 0), __LINE__)) return -1;
    // Room for both quotes was asked for above, so the three copies cannot fail halfway.
    if (quoted) put(obj, "\"", 1);
    put(obj, text, text_len);
    if (quoted) put(obj, "\"", 1);
    return 0;
}

}  // extern "C"

namespace {

int int_member(T_Object *obj, const char *key, int v, obj_type_e type) {
    // set_objs reads the number through a pointer to int32_t, so v is put into exactly that type
    // first.
    int32_t n = v;
    return set_objs(obj, key, &n, type);
}

int uint_member(T_Object *obj, const char *key, uint32_t v) { return set_objs(obj, key, &v, OBJ_TYPE_UINT); }

// A null text would leave a bare key reported as success (set_objs reads a
// null value as "the caller completes it"), so a named member refuses it.
int text_member(T_Object *obj, const char *key, const char *text) {
    if (text == nullptr) return -1;
    return set_objs(obj, key, const_cast<char *>(text), OBJ_TYPE_STRING);
}

}  // namespace

namespace jyb {

int set_obj_mac_text(T_Object *obj, const char *key, const uint8_t mac[6]) {
    // Six bytes make 12 digits, and the 13th place is for the terminator that strlen in set_objs
    // relies on.
    char digits[13];
    if (hex2hexstr(reinterpret_cast<uint8_t *>(digits), const_cast<uint8_t *>(mac), 6) != 0) return -1;
    return text_member(obj, key, digits);
}

int set_obj_ip_text(T_Object *obj, uint32_t ip) {
    char text[16];  // "255.255.255.255"
    char *p = text;
    char *const end = text + sizeof text - 1;
    // The lowest byte comes first: 0x0100A8C0 gives 192.168.0.1.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        p = std::to_chars(p, end, (ip >> (8 * i)) & 0xFFu).ptr;
    }
    *p = '\0';
    return text_member(obj, "ip", text);
}

}  // namespace jyb

extern "C" {

int set_obj_code(T_Object *obj, int code) { return int_member(obj, "code", code, OBJ_TYPE_INT); }
// The number goes out as a string: 7 becomes "sequence":"7".
int set_obj_sequence(T_Object *obj, int seq) { return int_member(obj, "sequence", seq, OBJ_TYPE_INT2STR); }
int set_obj_deviceId(T_Object *obj, const char *devid) { return text_member(obj, "deviceId", devid); }
int set_obj_errorCode(T_Object *obj, const char *errorCode) { return text_member(obj, "errorCode", errorCode); }
int set_obj_errorInfo(T_Object *obj, const char *errorInfo) { return text_member(obj, "errorInfo", errorInfo); }
int set_obj_traceId(T_Object *obj, const char *traceid) { return text_member(obj, "traceId", traceid); }
int set_obj_firm(T_Object *obj, const char *firm) { return text_member(obj, "firm", firm); }

int set_obj_devMac(T_Object *obj) {
    if (!usable(obj)) return -1;
    uint8_t mac[6] = {};
    // An unreadable MAC would otherwise go out as whatever the buffer held.
    if (HAL_WIFI_GetMacAddr(mac) != 0) return -1;
    return jyb::set_obj_mac_text(obj, "devMac", mac);
}

int set_obj_parentDevMac(T_Object *obj) {
    if (!usable(obj)) return -1;
    uint8_t bssid[6] = {};
    if (HAL_WIFI_GetBSSID(bssid) != 0) return -1;
    return jyb::set_obj_mac_text(obj, "parentDevMac", bssid);
}

int set_obj_ip(T_Object *obj) {
    if (!usable(obj)) return -1;
    return jyb::set_obj_ip_text(obj, HAL_WIFI_GetLoaclIp());
}

int set_obj_devKXUP(T_Object *obj, const char *devkxup) { return text_member(obj, "devKXUP", devkxup); }
// Writes the same key as set_obj_parentDevMac, but with the caller's text; using both in one
// object would repeat the key.
int set_obj_PardevMac(T_Object *obj, const char *padevmac) { return text_member(obj, "parentDevMac", padevmac); }
int set_obj_rptType(T_Object *obj, int rptType) { return int_member(obj, "rptType", rptType, OBJ_TYPE_INT2STR); }
int set_obj_type(T_Object *obj, const char *Type) { return text_member(obj, "type", Type); }

int set_obj_logLevel(T_Object *obj, int level) {
    // Levels outside 1 to 4 keep this name.
    const char *name = "ALL";
    switch (level) {
    case 4: name = "ERROR"; break;
    case 3: name = "WARN"; break;
    case 2: name = "INFO"; break;
    case 1: name = "DEBUG"; break;
    default: break;
    }
    return text_member(obj, "logLevel", name);
}

int set_obj_message(T_Object *obj, const char *message) { return text_member(obj, "message", message); }
// Unsigned, so that a time above 2147483647 does not turn negative.
int set_obj_timestamp(T_Object *obj, uint32_t timestamp) { return uint_member(obj, "time", timestamp); }
int set_obj_errorTime(T_Object *obj, uint32_t errorTime) { return uint_member(obj, "errorTime", errorTime); }
int set_obj_alarmTime(T_Object *obj, uint32_t alarmTime) { return uint_member(obj, "alarmTime", alarmTime); }
int set_obj_serialId(T_Object *obj, int serialId) { return int_member(obj, "serialId", serialId, OBJ_TYPE_INT2STR); }
int set_obj_token(T_Object *obj, const char *token) { return text_member(obj, "token", token); }
int set_obj_model(T_Object *obj, const char *model) { return text_member(obj, "model", model); }
// A text that starts with a bracket or brace goes in as an array or object without quotes; other
// texts become a string.
int set_obj_modules(T_Object *obj, const char *module) { return text_member(obj, "modules", module); }
int set_obj_moduleName(T_Object *obj, const char *moduleName) { return text_member(obj, "moduleName", moduleName); }
int set_obj_version(T_Object *obj, const char *ver) { return text_member(obj, "version", ver); }
int set_obj_curVersion(T_Object *obj, const char *curver) { return text_member(obj, "curVersion", curver); }
int set_obj_name(T_Object *obj, const char *name) { return text_member(obj, "name", name); }
int set_obj_dev_version(T_Object *obj, const char *ver) { return text_member(obj, "devVersion", ver); }
int set_obj_profileversion(T_Object *obj, const char *ver) { return text_member(obj, "profileVersion", ver); }
int set_obj_result(T_Object *obj, int result) { return int_member(obj, "result", result, OBJ_TYPE_INT); }
int set_obj_status(T_Object *obj, const char *sta) { return text_member(obj, "status", sta); }

void objs_show(T_Object *obj) {
    if (!usable(obj)) return;
    // The text has no terminator: exactly buf_len bytes are printed.
    jyb::log_printf("\r\n[%d]\r\n%.*s\r\n", obj->buf_len, static_cast<int>(obj->buf_len), obj->buf);
}

void json_show_by_len(const char *json, int len) {
    jyb::ConsoleGuard guard;
    rtl_printf("\r\n");
    if (json != nullptr) {
        for (int i = 0; i < len; ++i) {
            const char c = json[i];
            rtl_printf("%c", c);
            const bool breaks = c == '{' || c == '}' || c == '[' || c == ']' || c == ',';
            // Breaks the line after each brace, bracket and comma and also before a closing brace,
            // so {"a":1} takes three lines. The length is tested first so that the look ahead does
            // not read past the text.
            if (breaks || (i + 1 < len && json[i + 1] == '}')) rtl_printf("\r\n");
        }
    }
    rtl_printf("\r\n");
}

}  // extern "C"
