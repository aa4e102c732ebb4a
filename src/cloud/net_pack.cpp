// Packing of cloud frames: "QMZ", {"code":…,"token"|"deviceId":…,"data":"…"}, CR LF,
// with the inner object encrypted in place, then queued for the socket.
#include "cloud/net_pack.h"

#include <string.h>

#include "cloud/session.h"
#include "core/error.h"
#include "core/log.h"
#include "core/secret.h"
#include "routing/ds_ctrl.h"

namespace {

constexpr int kAnswerCodes[] = {2002, 2004, 2014, 2024, 2030, 4002, 4008, 4012};
constexpr int kMaxObject = 32767;
constexpr int kMinObject = 1024;
// Longest text argument (sub-device id, log message, module name) read when
// the caller gives no length: a device frame's data at most.
constexpr int kMaxTextArg = 1024;
constexpr int kTokenCap = 256;
constexpr int kModNameCap = 33;

bool is_answer(int code) {
    for (int c : kAnswerCodes)
        if (c == code) return true;
    return false;
}

// The text a caller hands over at pbuf: up to len bytes when len is given,
// else up to its terminator, never further than kMaxTextArg.
int text_arg_len(const void *pbuf, int len) {
    const int bound = len > 0 ? len : kMaxTextArg;
    const void *nul = memchr(pbuf, '\0', static_cast<size_t>(bound));
    return nul ? static_cast<int>(static_cast<const char *>(nul) - static_cast<const char *>(pbuf)) : bound;
}

int text_member_n(T_Object *obj, const char *key, const void *text, int n) {
    if (set_objs(obj, key, nullptr, OBJ_TYPE_NULL) != 0 || set_quotation_mark(obj) != 0) return -1;
    if (jyb::append_raw(obj, text, n) != 0) return -1;
    return set_quotation_mark(obj);
}

// A text member of n bytes written as the builder writes texts: between
// quotes, or as it is when it begins with '[' or '{' (a ready-made array or
// object the caller embeds).
int string_member_n(T_Object *obj, const char *key, const void *text, int n) {
    const char first = n > 0 ? static_cast<const char *>(text)[0] : '\0';
    if (first != '[' && first != '{') return text_member_n(obj, key, text, n);
    if (set_objs(obj, key, nullptr, OBJ_TYPE_NULL) != 0) return -1;
    return jyb::append_raw(obj, text, n);
}

int quoted_number(T_Object *obj, const char *key, int32_t v) { return set_objs(obj, key, &v, OBJ_TYPE_INT2STR); }

// What a frame needs beside its arguments: the token copied out of the session
// (wiped when the frame is done), and what the sequence step changed.
struct Frame {
    int code;
    uint32_t result;
    const uint8_t *data;
    int len;
    bool answer;
    char token[kTokenCap];
    bool raised = false;
    uint16_t raised_to = 0;
};

// The login request names the device: without an id (none set yet) it is
// refused. Every other frame carries the id as it is; the session's token
// names the device there.
const char *login_device_id() {
    const char *id = get_devId();
    return (id != nullptr && id[0] != '\0') ? id : nullptr;
}

const char *device_id() {
    const char *id = get_devId();
    return id != nullptr ? id : "";
}

// Each step of a frame returns 0 or the line that failed.
#define STEP(expr)                         \
    do {                                   \
        if ((expr) != 0) return __LINE__;  \
    } while (0)
#define FAIL_WITH(err)          \
    do {                        \
        jyb::set_error(err);    \
        return __LINE__;        \
    } while (0)

int append_sequence(T_Object *obj, Frame &f) {
    int seq;
    if (f.answer) {
        seq = get_remote_sequence(f.code + 1);
    } else {
        // One step, so that a frame packed by another task at the same
        // moment cannot take the same number.
        const jyb::LocalSequence taken = jyb::take_local_sequence(f.code == 1002);
        const uint16_t local = taken.seq;
        f.raised = taken.raised;
        f.raised_to = local;
        // A full queue is logged there; the frame still goes, and the
        // indicator keeps only what fails the frame.
        if (set_local_expt_seq(f.code, local) != 0) jyb::set_error(0);
        seq = local;
    }
    return set_obj_sequence(obj, seq);
}

int append_log_info(T_Object *obj, const Frame &f) {
    if (f.data == nullptr) {
        jyb::dev_profile_log("Not found data!!!\r\n");
        FAIL_WITH(JYB_ENODATA);
    }
    STEP(set_objs(obj, "logInfo", nullptr, OBJ_TYPE_NULL));
    STEP(set_obj_start(obj));
    STEP(set_obj_version(obj, get_version(FW_VER)));
    STEP(set_comma(obj));
    STEP(set_obj_traceId(obj, ""));
    STEP(set_comma(obj));
    STEP(set_obj_firm(obj, "JYB-REALTEK"));
    STEP(set_comma(obj));
    STEP(set_obj_model(obj, get_model()));
    STEP(set_comma(obj));
    STEP(set_obj_ip(obj));
    STEP(set_comma(obj));
    STEP(set_obj_devMac(obj));
    STEP(set_comma(obj));
    STEP(set_obj_deviceId(obj, device_id()));
    const char *kxup = get_kxup();
    if (kxup != nullptr) {
        STEP(set_comma(obj));
        STEP(set_obj_devKXUP(obj, kxup));
    }
    STEP(set_comma(obj));
    STEP(set_obj_logLevel(obj, get_log_level()));
    STEP(set_comma(obj));
    STEP(quoted_number(obj, "type", get_log_type()));
    STEP(set_comma(obj));
    STEP(string_member_n(obj, "message", f.data, text_arg_len(f.data, f.len)));
    return set_obj_end(obj);
}

int append_modules(T_Object *obj) {
    STEP(set_obj_model(obj, get_model()));
    STEP(set_comma(obj));
    STEP(set_objs(obj, "modules", nullptr, OBJ_TYPE_NULL));
    STEP(set_struct_start(obj));
    STEP(set_obj_start(obj));
    STEP(set_obj_name(obj, get_name()));
    STEP(set_comma(obj));
    STEP(set_obj_version(obj, get_version(FW_VER)));
    STEP(set_obj_end(obj));
    const int n = get_mods_number();
    for (int i = 0; i < n && i < 256; ++i) {
        const char *name = get_mod_name(static_cast<unsigned char>(i));
        const char *ver = get_mod_version(static_cast<unsigned char>(i));
        STEP(set_comma(obj));
        STEP(set_obj_start(obj));
        STEP(set_obj_name(obj, name ? name : ""));
        STEP(set_comma(obj));
        STEP(set_obj_version(obj, ver ? ver : ""));
        STEP(set_obj_end(obj));
    }
    return set_struct_end(obj);
}

int append_module_result(T_Object *obj, const Frame &f) {
    STEP(quoted_number(obj, "status", static_cast<int32_t>(f.result)));
    STEP(set_comma(obj));
    if (f.data == nullptr) {
        STEP(set_obj_moduleName(obj, get_name()));
        STEP(set_comma(obj));
        STEP(set_obj_version(obj, get_version(FW_VER)));
    } else {
        char name[kModNameCap];
        const int n = text_arg_len(f.data, f.len);
        if (n >= kModNameCap) FAIL_WITH(JYB_ETOOLONG);
        memcpy(name, f.data, static_cast<size_t>(n));
        name[n] = '\0';
        STEP(set_obj_moduleName(obj, name));
        STEP(set_comma(obj));
        const char *ver = get_mod_version_by_name(name);
        STEP(set_obj_version(obj, ver ? ver : ""));
    }
    STEP(set_comma(obj));
    return set_obj_type(obj, get_model());
}

// The members after "time", each behind a comma.
int append_members(T_Object *obj, const Frame &f) {
    if (f.answer) {
        STEP(set_comma(obj));
        STEP(set_obj_result(obj, static_cast<int>(f.result)));
        switch (f.code) {
        case 2004:
        case 4002:
        case 4008:
            STEP(set_comma(obj));
            STEP(set_objs(obj, "dscp", const_cast<char *>(f.result == 0 ? "success" : "failed"), OBJ_TYPE_STRING));
            break;
        case 2014:
            if (f.data == nullptr) FAIL_WITH(JYB_EDEVID);
            STEP(set_comma(obj));
            STEP(string_member_n(obj, "subDeviceId", f.data, text_arg_len(f.data, f.len)));
            break;
        default: break;
        }
        return 0;
    }
    switch (f.code) {
    case 1000:
    case 2022:
    case 2026: return 0;
    case 1002:
        STEP(set_comma(obj));
        STEP(set_obj_version(obj, get_version(PROT_VER)));
        STEP(set_comma(obj));
        STEP(set_obj_devMac(obj));
        STEP(set_comma(obj));
        STEP(set_obj_devKXUP(obj, get_kxup()));
        STEP(set_comma(obj));
        STEP(set_obj_parentDevMac(obj));
        STEP(set_comma(obj));
        STEP(set_obj_ip(obj));
        STEP(set_comma(obj));
        return set_obj_rptType(obj, 1);
    case 1004:
        STEP(set_comma(obj));
        STEP(set_obj_dev_version(obj, get_version(FW_VER)));
        STEP(set_comma(obj));
        return set_obj_model(obj, get_model());
    case 4000:
        STEP(set_comma(obj));
        return set_obj_profileversion(obj, get_version(PROFILE_VER));
    case 4004:
        STEP(set_comma(obj));
        STEP(quoted_number(obj, "status", static_cast<int32_t>(f.result)));
        STEP(set_comma(obj));
        return set_obj_curVersion(obj, get_version(PROFILE_VER));
    case 4006:
        STEP(set_comma(obj));
        return append_log_info(obj, f);
    case 4010:
        STEP(set_comma(obj));
        return append_modules(obj);
    case 4014:
        STEP(set_comma(obj));
        return append_module_result(obj, f);
    default: break;
    }
    // Reports and anything else the MCU sends: its data members.
    STEP(set_comma(obj));
    if (is_self_process_profile() != 0) {
        STEP(dev_data_obj(obj, f.code, const_cast<uint8_t *>(f.data), f.len));
        return 0;
    }
    if (f.data == nullptr) {
        jyb::dev_profile_log("Not found data!!!\r\n");
        FAIL_WITH(JYB_ENODATA);
    }
    return jyb::append_raw(obj, f.data, f.len);
}

// Room the quoted Base64 text of n encrypted bytes takes (PKCS#7 always pads).
int encoded_len(int n) {
    const int padded = 16 * (n / 16 + 1);
    return 4 * ((padded + 2) / 3) + 2;
}

int build(T_Object *obj, Frame &f) {
    STEP(set_pkg_start(obj));
    STEP(set_obj_start(obj));
    STEP(set_obj_code(obj, f.code));
    STEP(set_comma(obj));
    const bool need_token = f.code != 1002;
    if (need_token) {
        if (jyb::copy_secret(jyb::Secret::token, std::span<char>(f.token, sizeof f.token)) < 0) {
            // Without a token the server drops the frame: nothing goes out.
            jyb::dev_profile_log("Token is null!!!\r\n");
            FAIL_WITH(get_token() == nullptr ? JYB_EREFUSED : JYB_ETOOLONG);
        }
        STEP(set_obj_token(obj, f.token));
    } else {
        if (login_device_id() == nullptr) {
            jyb::dev_profile_log("DeviceId is null!!!\r\n");
            FAIL_WITH(JYB_EDEVID);
        }
        STEP(set_obj_deviceId(obj, login_device_id()));
    }
    STEP(set_comma(obj));
    STEP(set_objs(obj, "data", nullptr, OBJ_TYPE_NULL));

    const int start = obj->buf_len;
    STEP(set_obj_start(obj));
    STEP(append_sequence(obj, f));
    STEP(set_comma(obj));
    if (f.code == 1000 || f.code == 1004) {
        STEP(set_obj_token(obj, f.token));
    } else {
        STEP(set_obj_deviceId(obj, device_id()));
    }
    STEP(set_comma(obj));
    timestamp_increase();
    STEP(set_obj_timestamp(obj, get_timestamp()));
    STEP(append_members(obj, f));
    STEP(set_obj_end(obj));

    unsigned inner = static_cast<unsigned>(obj->buf_len - start);
    jyb::dev_profile_log("Send code: %d\r\n", f.code);
    // The inner objects of the heartbeat and the link request hold the token.
    if (f.code != 1000 && f.code != 1004) json_show_by_len(obj->buf + start, static_cast<int>(inner));

    if (encoded_len(static_cast<int>(inner)) > obj->buf_size - start) {
        jyb::log_printf("[OBJ LEN] Exceeds max size(%d), at line %d\r\n", obj->buf_size, __LINE__);
        return __LINE__;
    }
    STEP(obj_data_encode(reinterpret_cast<uint8_t *>(obj->buf + start), &inner, f.code == 1002 ? 1 : 0));
    obj->buf_len = static_cast<int16_t>(start);
    STEP(set_cur_obj_buf(obj, static_cast<int>(inner)));
    STEP(set_obj_end(obj));
    STEP(set_pkg_end(obj));
    return 0;
}

#undef STEP
#undef FAIL_WITH

// Frees the builder after wiping it: the plain inner object or the outer
// member may hold the token.
void release(T_Object *obj) {
    if (obj->buf != nullptr && obj->buf_size > 0) jyb::wipe(obj->buf, static_cast<size_t>(obj->buf_size));
    Object_deinit(obj);
}

}  // namespace

extern "C" {

void dev_sequence_clr(int code, bool is_ack, bool force) {
    if (!is_ack) return;
    if (is_answer(code)) code += 1;
    if (force)
        clr_remote_sequence_force(code);
    else
        clr_remote_sequence(code);
}

int OPP_NET_Pack(int code, uint32_t result, void *pbuf, int len, char from, char to) {
    if (code % 2 != 0) {
        jyb::dev_profile_log("[Seq check] Unexpected code(%d) to server!!!\r\n", code);
        return jyb::fail(JYB_ESEQ);
    }
    if (len < 0) return jyb::fail(JYB_EINVAL);
    Frame f{code, result, static_cast<const uint8_t *>(pbuf), len, is_answer(code), {}};

    // Reports grow up to fifteen-fold when translated; beyond the builder's
    // limit the size is refused like a failed allocation.
    int size = kMaxObject + 1;
    if (len <= (kMaxObject - 200) / 15) size = 15 * len + 200 > kMinObject ? 15 * len + 200 : kMinObject;
    T_Object *obj = Object_init(size);
    if (obj == nullptr) return jyb::fail(JYB_ENOMEM);
    jyb::set_error(0);

    int line = build(obj, f);
    // A frame the out-queue could not take is lost like one that could not be built.
    if (line == 0 && OPP_DSCtrl_DataOut(reinterpret_cast<uint8_t *>(obj->buf), obj->buf_len, from, to) != 0)
        line = __LINE__;
    if (line == 0) {
        release(obj);
        jyb::wipe(f.token, sizeof f.token);
        dev_sequence_clr(code, f.answer, false);
        return jyb::ok();
    }

    jyb::dev_profile_log("Error at line %d in func %s!!!\r\n", line, "OPP_NET_Pack");
    if (f.answer) {
        dev_sequence_clr(code, true, true);
    } else if (f.raised) {
        // Only a number this frame took, and nobody took after it, is given back.
        jyb::give_back_local_sequence(f.raised_to);
    }
    release(obj);
    jyb::wipe(f.token, sizeof f.token);
    const int e = jyb::last_error();
    if (e <= 0) return jyb::fail(JYB_EFAIL);
    return -e;
}

}  // extern "C"
