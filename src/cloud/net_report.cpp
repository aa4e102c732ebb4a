// Binary reports of the MCU (status, resources, events, alarm, fault) turned
// into the JSON members the cloud expects, through the device profile.
#include <stdarg.h>
#include <string.h>

#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/log.h"
#include "logger.h"
#include "plat/kernel.h"
#include "profile/profile.h"

namespace {

// Both capacities include the terminator: a name keeps at most 19 characters and a value 255. The
// value size also matches the one-byte text lengths of the alarm and fault blocks, whose largest
// text, 255 bytes, puts its terminator at index 255.
constexpr int kNameCap = 20;
constexpr int kValueCap = 256;

// The builders' work texts, freed on every way out.
class WorkTexts {
public:
    // The pointers below get their null initial values before this body runs, so after a failed
    // allocation, or without a name, the destructor still has nulls to hand over. Callers test
    // ok() before using either text.
    explicit WorkTexts(bool with_name) { ok_ = report_params_init(with_name ? &name : nullptr, &value) == 0; }
    ~WorkTexts() { report_params_deinit(name, value); }
    // A copy would free the same two buffers a second time.
    WorkTexts(const WorkTexts &) = delete;
    WorkTexts &operator=(const WorkTexts &) = delete;
    bool ok() const { return ok_; }

    char *name = nullptr;
    char *value = nullptr;

private:
    bool ok_ = false;
};

// A builder's way out on failure: the error recorded (when given), the line and
// name logged, the recorded error returned (1 when nothing more specific was).
int report_failed(int line, const char *func, int error = 0) {
    // Zero means "keep what is recorded", so a failure below, such as one in translate, reaches
    // the caller with its own number. That is why the builders clear the error on entry: a
    // leftover from earlier work would otherwise be returned here.
    if (error != 0) jyb::set_error(error);
    jyb::dev_profile_log("Error at line %d in func %s!!!\r\n", line, func);
    const int e = jyb::last_error();
    if (e <= 0) {
        jyb::set_error(JYB_EFAIL);
        return -1;
    }
    return -e;
}

// One attribute record, `available` bytes to the block's end, to its name and
// value texts (terminated). 0 or the negative error, recorded.
int translate(char *name, char *value, const uint8_t *rec, int available) {
    // The lengths go in as capacities and are read back as the lengths written. The translator
    // gets everything up to the block's end, not just this record.
    int32_t name_len = kNameCap;
    int32_t value_len = kValueCap;
    const int r = OPP_Profile_Parse2Server(name, &name_len, value, &value_len, reinterpret_cast<const char *>(rec),
                                           available);
    if (r != 0) {
        jyb::set_error(r < 0 ? -r : JYB_EFAIL);
        return r < 0 ? r : -JYB_EFAIL;
    }
    // The terminators are stored at the returned lengths, so a length equal to the capacity is
    // refused too: 20 for a name or 256 for a value would write one byte past the buffer.
    if (name_len < 0 || name_len >= kNameCap || value_len < 0 || value_len > kValueCap - 1) {
        jyb::dev_profile_log("Unexcepted error (exceeds length)!\r\n");
        return jyb::fail(JYB_ETOOLONG);
    }
    name[name_len] = '\0';
    value[value_len] = '\0';
    return 0;
}

// Appends "key1":"name","key2":"value".
int name_value(T_Object *obj, const char *key1, char *name, const char *key2, char *value) {
    // The enclosing braces are the caller's, since the alarm adds further members after this pair.
    if (set_objs(obj, key1, name, OBJ_TYPE_STRING) != 0) return -1;
    if (set_comma(obj) != 0) return -1;
    return set_objs(obj, key2, value, OBJ_TYPE_STRING);
}

// Serial ids a status report may name: one unit means serial 0 only, several
// units up to their count, an unknown count any.
bool serial_allowed(unsigned serial, unsigned max_serial) {
    // With a count of 3, serials 0 to 3 pass; with a count of 1, serial 1 is refused; with 0,
    // whatever the block says is accepted.
    if (max_serial == 1) return serial == 0;
    if (max_serial >= 2) return serial <= max_serial;
    return true;
}

// The description or fault text: `n` bytes of the block, terminated.
void copy_text(char *dst, const uint8_t *src, int n) {
    memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
}

}  // namespace

namespace jyb {

namespace {

__attribute__((format(printf, 2, 0))) void profile_vlog(const char *side, const char *fmt, va_list ap) {
    // Held across both prints, so output of another task cannot land between the prefix and the
    // text.
    ConsoleGuard guard;
    rtl_printf("[%s] ", side);
    rtl_vprintf(fmt, ap);
}

}  // namespace

void dev_profile_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    profile_vlog("Dev Profile", fmt, ap);
    va_end(ap);
}

void svr_profile_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    profile_vlog("Svr Profile", fmt, ap);
    va_end(ap);
}

int append_raw(T_Object *obj, const void *p, int n) {
    // A null builder yields a null position and ends here, before obj is dereferenced for the room
    // check.
    char *dst = get_cur_obj_buf(obj);
    if (dst == nullptr || n < 0) return -1;
    // A piece that exactly fills the remaining room passes. With buf_size 1024 and buf_len 1000, n
    // may be 24 but not 25.
    if (n > obj->buf_size - obj->buf_len) {
        log_printf("[OBJ LEN] Exceeds max size(%d), at line %d\r\n", obj->buf_size, __LINE__);
        return -1;
    }
    // The bytes are copied first and counted afterwards by set_cur_obj_buf. With n at 0, p is not
    // read and may be null.
    if (n > 0) memcpy(dst, p, static_cast<size_t>(n));
    return set_cur_obj_buf(obj, n);
}

}  // namespace jyb

extern "C" {

int report_params_init(char **pname, char **pargs) {
    // Here pname is left untouched; the later failures set both pointers to null, so a caller may
    // pass them to report_params_deinit regardless.
    if (pargs == nullptr) return -1;
    *pargs = nullptr;
    if (pname != nullptr) {
        *pname = static_cast<char *>(pvPortMalloc(kNameCap));
        if (*pname == nullptr) {
            jyb::log_malloc_error(__LINE__, "report_params_init");
            return -1;
        }
    }
    *pargs = static_cast<char *>(pvPortMalloc(kValueCap));
    if (*pargs == nullptr) {
        jyb::log_malloc_error(__LINE__, "report_params_init");
        if (pname != nullptr) {
            vPortFree(*pname);
            *pname = nullptr;
        }
        return -1;
    }
    return 0;
}

void report_params_deinit(char *pname, char *pargs) {
    if (pname != nullptr) vPortFree(pname);
    if (pargs != nullptr) vPortFree(pargs);
}

// Builds an array with one object per group, each holding a serial id and an array of name and
// value pairs. A group is an optional two-byte header (0x00 or 0xFF, then the serial) followed by
// records up to the next 0x00 or the end. On failure the text already appended stays in the
// builder, so the caller has to drop the whole frame.
int status_resources_report(T_Object *obj, uint8_t *pdata, int len, uint8_t is_status) {
    static const char kFunc[] = "status_resources_report";
    jyb::set_error(0);
    // The line comes in as an argument because __LINE__ inside the lambda would name the lambda's
    // own line for all failures.
    auto failed = [&](int line, int error = 0) {
        const int r = report_failed(line, kFunc, error);
        LOG_DBG_PRINTF("[%s] errno: %d\r\n", kFunc, jyb::last_error());
        return r;
    };
    if (pdata == nullptr) return failed(__LINE__, JYB_EINVAL);
    if (len < 4) return failed(__LINE__, JYB_EBADREC);
    WorkTexts w(true);
    if (!w.ok()) return failed(__LINE__, JYB_ENOMEM);
    // Cut to one byte like the serial ids it is compared with.
    const unsigned max_serial = static_cast<unsigned>(get_serialId_max()) & 0xFFu;
    bool status = is_status != 0;

    if (set_objs(obj, status ? "statusSerials" : "resourceSerials", nullptr, OBJ_TYPE_NULL) != 0 ||
        set_struct_start(obj) != 0)
        return failed(__LINE__);
    int off = 0;
    bool first_group = true;
    // Example of 20 bytes: a header, two records with length bytes 2 and 2, a header, a record
    // with length byte 3. off runs 0, 2, 7, 12; the 0x00 at 12 closes the first group, and the
    // second runs 12, 14, 20. Groups after the first always start at 0x00, because the inner loop
    // stops nowhere else before the end.
    while (off < len) {
        // Every two groups are separated, whatever header the next one has.
        if (!first_group && set_comma(obj) != 0) return failed(__LINE__);
        first_group = false;
        if (set_obj_start(obj) != 0) return failed(__LINE__);
        unsigned serial = 0;
        if (pdata[off] == 0x00 || pdata[off] == 0xFF) {
            if (len - off < 2) return failed(__LINE__, JYB_EBADREC);  // cut before its serial id
            serial = pdata[off + 1];
            off += 2;
            if (status) {
                if (!serial_allowed(serial, max_serial)) return failed(__LINE__, JYB_EBADREC);
                // The 0xFF is looked at but not consumed: it stays the first byte of the record
                // given to the translator. status is not set back, so this group and those after
                // it use the resource keys and skip the serial check, while the outer key remains
                // "statusSerials".
                if (off < len && pdata[off] == 0xFF) status = false;
            }
        } else if (status && max_serial >= 2) {
            return failed(__LINE__, JYB_EBADREC);  // several units: the MCU must say which one speaks
        }
        if (set_obj_serialId(obj, static_cast<int>(serial)) != 0 || set_comma(obj) != 0 ||
            set_objs(obj, status ? "statusSerial" : "resourceSerial", nullptr, OBJ_TYPE_NULL) != 0 ||
            set_struct_start(obj) != 0)
            return failed(__LINE__);
        bool first = true;
        // The body runs before the end test, so a header with nothing behind it is refused instead
        // of giving an empty array. Testing off against len first keeps the read of pdata[off]
        // inside the block.
        do {
            // A group holds at least one record.
            if (off >= len || pdata[off] == 0x00 || len - off < 4) return failed(__LINE__, JYB_EBADREC);
            // The length byte counts what follows the three fixed bytes of a record: a value of 4
            // makes 7 bytes. The size is checked against the rest of the block before the
            // translator sees the record.
            const int rec_len = pdata[off + DP_FMT_POS_LEN] + 3;
            jyb::dev_profile_log("len = %d, tmp = %d, buf_offt = %d\r\n", len, rec_len, off);
            if (rec_len > len - off) return failed(__LINE__, JYB_EBADREC);
            if (!first && set_comma(obj) != 0) return failed(__LINE__);
            first = false;
            if (set_obj_start(obj) != 0) return failed(__LINE__);
            const int r = translate(w.name, w.value, pdata + off, len - off);
            if (r != 0) {
                jyb::dev_profile_log("ret = %d\r\n", r);
                // No error is passed, as translate has already recorded one.
                return failed(__LINE__);
            }
            const int m = status ? name_value(obj, "statusName", w.name, "curStatusValue", w.value)
                                 : name_value(obj, "resourceName", w.name, "resourceInfo", w.value);
            if (m != 0 || set_obj_end(obj) != 0) return failed(__LINE__);
            off += rec_len;
        } while (off < len && pdata[off] != 0x00);
        if (set_struct_end(obj) != 0 || set_obj_end(obj) != 0) return failed(__LINE__);
    }
    if (set_struct_end(obj) != 0) return failed(__LINE__);
    return jyb::ok();
}

int events_report(T_Object *obj, uint8_t *pdata, int len) {
    static const char kFunc[] = "events_report";
    jyb::set_error(0);
    // An empty event report succeeds and appends nothing, unlike the other builders, which refuse
    // a null or empty block.
    if (pdata == nullptr || len == 0) return jyb::ok();
    if (len < 2) return report_failed(__LINE__, kFunc, JYB_EBADREC);
    WorkTexts w(true);
    if (!w.ok()) return report_failed(__LINE__, kFunc, JYB_ENOMEM);
    if (set_objs(obj, "event", nullptr, OBJ_TYPE_NULL) != 0 || set_struct_start(obj) != 0)
        return report_failed(__LINE__, kFunc);
    int count = 0;
    int off = 0;
    while (off < len) {
        if (off > 0 && set_comma(obj) != 0) return report_failed(__LINE__, kFunc);
        if (set_obj_start(obj) != 0) return report_failed(__LINE__, kFunc);
        // Reset for each event: a header applies to the one record behind it, and a record without
        // a header reports serial 0.
        int serial = 0;
        bool header = false;
        if (pdata[off] == 0x00) {
            if (len - off < 2) return report_failed(__LINE__, kFunc, JYB_EBADREC);
            serial = pdata[off + 1];
            off += 2;
            header = true;
        }
        if (set_obj_serialId(obj, serial) != 0) return report_failed(__LINE__, kFunc);
        // Leaving here also keeps the reads below inside the block, since off now equals len.
        if (header && off == len) {  // a trailing header: an element with its serial id alone
            if (set_obj_end(obj) != 0) return report_failed(__LINE__, kFunc);
            break;
        }
        // Numbered from 1 by position in this report, whatever the serial: three events give "1",
        // "2", "3".
        int32_t event_id = count + 1;
        if (set_comma(obj) != 0 || set_objs(obj, "eventId", &event_id, OBJ_TYPE_INT2STR) != 0 ||
            set_comma(obj) != 0)
            return report_failed(__LINE__, kFunc);
        // Reached with 0x00 when one header directly follows another; a header needs its record
        // unless it ends the block.
        if (pdata[off] == 0x00) return report_failed(__LINE__, kFunc, JYB_EBADREC);
        const int r = translate(w.name, w.value, pdata + off, len - off);
        jyb::dev_profile_log("ret = %d\r\n", r);
        if (r != 0) return report_failed(__LINE__, kFunc);
        if (name_value(obj, "eventName", w.name, "eventInfo", w.value) != 0 || set_obj_end(obj) != 0)
            return report_failed(__LINE__, kFunc);
        off += pdata[off + DP_FMT_POS_LEN] + 3;  // the translator checked that the record fits
        ++count;
    }
    if (set_struct_end(obj) != 0) return report_failed(__LINE__, kFunc);
    return jyb::ok();
}

// Unlike status and event reports, an alarm block carries a single record, so the member is one
// object. The record is followed by a description and a time.
int alarm_report(T_Object *obj, uint8_t *pdata, int len) {
    static const char kFunc[] = "alarm_report";
    jyb::set_error(0);
    if (pdata == nullptr) return report_failed(__LINE__, kFunc, JYB_EINVAL);
    if (len < 4) return report_failed(__LINE__, kFunc, JYB_EBADREC);
    WorkTexts w(true);
    if (!w.ok()) return report_failed(__LINE__, kFunc, JYB_ENOMEM);
    if (set_objs(obj, "alarm", nullptr, OBJ_TYPE_NULL) != 0 || set_obj_start(obj) != 0)
        return report_failed(__LINE__, kFunc);
    int off = 0;
    int serial = 0;
    // The minimum length of 4 checked above covers this read of the serial and the first byte
    // behind the header.
    if (pdata[0] == 0x00) {
        serial = pdata[1];
        off = 2;
    }
    if (set_obj_serialId(obj, serial) != 0 || set_comma(obj) != 0) return report_failed(__LINE__, kFunc);
    if (pdata[off] == 0x00 || len - off < 4) return report_failed(__LINE__, kFunc, JYB_EBADREC);
    if (translate(w.name, w.value, pdata + off, len - off) != 0) return report_failed(__LINE__, kFunc);
    if (name_value(obj, "statusName", w.name, "curStatusValue", w.value) != 0 || set_comma(obj) != 0)
        return report_failed(__LINE__, kFunc);
    off += pdata[off + DP_FMT_POS_LEN] + 3;

    // Description length byte, text, 4-byte time.
    const int left = len - off;
    if (left < 5) return report_failed(__LINE__, kFunc, JYB_ESHORT);
    const int text_len = pdata[off];
    // Example of 16 bytes: header 2, record 6, then left is 8. A text of 3 bytes just fits (8 - 1
    // - 4), and the time is read from offset 12. A text length of 4 would run into the time and is
    // refused.
    if (text_len > left - 1 - 4) return report_failed(__LINE__, kFunc, JYB_ETOOLONG);
    // The value buffer is free for reuse, because name_value has already appended the translated
    // value to the frame.
    copy_text(w.value, pdata + off + 1, text_len);  // at most 255 bytes: fits the value text
    if (set_objs(obj, "dscp", w.value, OBJ_TYPE_STRING) != 0 || set_comma(obj) != 0)
        return report_failed(__LINE__, kFunc);
    off += 1 + text_len;
    if (set_obj_alarmTime(obj, jyb::get_be32(pdata + off)) != 0 || set_obj_end(obj) != 0)
        return report_failed(__LINE__, kFunc);
    return jyb::ok();
}

// The block is read directly, without the device profile: optional header, 4-byte code, text
// length, text, 4-byte time. No name is translated, so just the value text is allocated.
int fault_report(T_Object *obj, uint8_t *pdata, int len) {
    static const char kFunc[] = "fault_report";
    jyb::set_error(0);
    if (pdata == nullptr || len < 1) return report_failed(__LINE__, kFunc, JYB_EINVAL);
    WorkTexts w(false);
    if (!w.ok()) return report_failed(__LINE__, kFunc, JYB_ENOMEM);
    if (set_objs(obj, "error", nullptr, OBJ_TYPE_NULL) != 0 || set_obj_start(obj) != 0)
        return report_failed(__LINE__, kFunc);
    int off = 0;
    int serial = 0;
    if (pdata[0] == 0x00) {
        if (len < 2) return report_failed(__LINE__, kFunc, JYB_ESHORT);
        serial = pdata[1];
        off = 2;
    }
    if (set_obj_serialId(obj, serial) != 0 || set_comma(obj) != 0) return report_failed(__LINE__, kFunc);
    if (len - off < 4) return report_failed(__LINE__, kFunc, JYB_ESHORT);
    // The code is printed as signed: the bytes FF FF FF FF go out as "-1".
    int32_t code = static_cast<int32_t>(jyb::get_be32(pdata + off));
    if (set_objs(obj, "errorCode", &code, OBJ_TYPE_INT2STR) != 0 || set_comma(obj) != 0)
        return report_failed(__LINE__, kFunc);
    off += 4;
    if (len - off < 2) return report_failed(__LINE__, kFunc, JYB_ESHORT);
    const int text_len = pdata[off];
    // This bounds the text alone; the time is checked after it. In a block of 11 bytes without a
    // header, a text of 3 passes here, then leaves 3 bytes for the time and fails as too short.
    // The alarm builder reports the same shortage as too long.
    if (text_len > len - off - 1) return report_failed(__LINE__, kFunc, JYB_ETOOLONG);
    copy_text(w.value, pdata + off + 1, text_len);
    if (set_objs(obj, "errorInfo", w.value, OBJ_TYPE_STRING) != 0 || set_comma(obj) != 0)
        return report_failed(__LINE__, kFunc);
    off += 1 + text_len;
    if (len - off < 4) return report_failed(__LINE__, kFunc, JYB_ESHORT);
    if (set_obj_errorTime(obj, jyb::get_be32(pdata + off)) != 0 || set_obj_end(obj) != 0)
        return report_failed(__LINE__, kFunc);
    return jyb::ok();
}

int dev_data_obj(T_Object *obj, int code, uint8_t *pbuf, int len) {
    // These refusals record no error of their own. OPP_NET_Pack takes its result from the recorded
    // error, not from the value returned here, and falls back to JYB_EFAIL when none is recorded.
    if (obj == nullptr || obj->buf == nullptr || pbuf == nullptr || len < 5) return -1;
    switch (code) {
    // The same record layout serves both codes; the last argument picks the status or the resource
    // keys, and with them the serial check.
    case 2006: return status_resources_report(obj, pbuf, len, 1);
    case 2028: return status_resources_report(obj, pbuf, len, 0);
    case 2008: return alarm_report(obj, pbuf, len);
    case 2010: return fault_report(obj, pbuf, len);
    case 2032: return events_report(obj, pbuf, len);
    case 2012:
    case 2018:
    case 2020:
    case 3000:
    case 3002: return -1;  // carried as they are, never translated
    default:
        jyb::dev_profile_log("Unsupport code(%d)!!!\r\n", code);
        return -1;
    }
}

}  // extern "C"
