// Server requests that the module carries out: control commands and resource
// settings become device frames for the MCU, upgrade notices reach the upgrade
// modules, the log switch is set. Failed commands are answered to the server
// by the module itself.
#include <string.h>

#include <string_view>
#include <utility>

#include "cloud/internal/net_member.h"
#include "cloud/net_pack.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/text_view.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "routing/ds_ctrl.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "text/json_scan.h"
#include "text/json_tree.h"

namespace {

using jyb::MemberText;
using jyb::svr_profile_log;

constexpr int kFrameBufSize = 1024;
constexpr size_t kCmdTextMax = 19;  // longest command name or parameter
constexpr size_t kLevelMax = 15;

int command_failed(int line) {
    svr_profile_log("Error at line %d in func %s!!!\r\n", line, "svr_frame_parse");
    return jyb::fail(JYB_EFAIL);
}
// A macro, since __LINE__ must expand where the failure is reported; inside the function it would
// give the same line each time.
#define COMMAND_FAILED() command_failed(__LINE__)

// Failure of an upgrade notice: logged with its line, the recorded error returned.
int notice_failed(int line, const char *func) {
    // Read before the log call, so that nothing done while logging can replace it. Without a
    // positive recorded error JYB_EFAIL stands in, so a failure does not come back as 0.
    const int e = jyb::last_error();
    jyb::dev_profile_log("Error at line %d in func %s!!!\r\n", line, func);
    return jyb::fail(e > 0 ? e : JYB_EFAIL);
}

// The module answers the server's request itself. The error indicator (which
// the packer clears) keeps the handler's result.
void answer_server(int code, int ret) {
    const int e = jyb::last_error();
    // The reply has no payload, only a result byte: 0 for success, else the recorded error cut to
    // 8 bits.
    OPP_DSCtrl_Pack(code, static_cast<uint8_t>(ret == 0 ? 0 : e), nullptr, 0, FROM_MODULE, TO_CLOUD);
    jyb::set_error(ret == 0 ? 0 : e);
}

// The bracketed value of key ('[' or '{'), or an empty view.
std::string_view span_member(const MemberText &obj, std::string_view key, char open_char) {
    const size_t at = obj.find(key);
    if (at == MemberText::npos) return {};
    const char *open = nullptr;
    // The scan's limit is what remains of the text after the value's start. The view returned
    // points into that text and is not a copy.
    const int span = json_span(obj.text.data() + at, static_cast<int>(obj.text.size() - at), open_char, &open);
    if (span <= 0) return {};
    return {open, static_cast<size_t>(span)};
}

// A heap text that frees itself (the copies of json_get_string).
struct OwnedText {
    char *p = nullptr;
    OwnedText() = default;
    OwnedText(const OwnedText &) = delete;
    OwnedText &operator=(const OwnedText &) = delete;
    ~OwnedText() {
        if (p != nullptr) vPortFree(p);
    }
};

struct Tree {
    jyb::cJSON *root;
    ~Tree() { jyb::cJSON_Delete(root); }
};

// Copies one command text (name or parameter) of 1 to 19 characters.
int command_text(std::string_view text, char (&out)[kCmdTextMax + 1], const char *too_long) {
    // An empty text is refused here, since quoted_content reports it as found. The length check
    // comes before the copy: 19 characters and the terminator fill the 20 bytes of out exactly.
    if (text.empty()) return jyb::fail(JYB_EVALUE);
    if (text.size() > kCmdTextMax) {
        svr_profile_log("%s", too_long);
        return jyb::fail(JYB_ETOOLONG);
    }
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 0;
}

// The content of a string value from `at` up to its closing quote within text.
bool quoted_content(std::string_view text, size_t at, std::string_view *out) {
    // Searching from at itself, not from the character after it, lets an empty string succeed with
    // an empty view.
    const size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return false;
    *out = jyb::sub(text, at, quote - at);
    return true;
}

}  // namespace

namespace jyb {

// Builds one frame from the command list: a 0 byte, the low byte of serial_id, then one converted
// record per command. It is packed for the MCU only after the last command, so an error in any of
// them sends nothing.
int status_control_text(int serial_id, std::string_view cmd) {
    HeapBuf<char> buf(kFrameBufSize);
    if (!buf) {
        svr_profile_log("[malloc] Error at line %d in func %s!!!\r\n", __LINE__, "status_control");
        return fail(JYB_ENOMEM);
    }
    buf[0] = 0x00;
    // Only the low 8 bits go out: serial 300 is sent as 44.
    buf[1] = static_cast<char>(serial_id & 0xFF);
    int length = 2;
    // length and capacity add up to kFrameBufSize, 2 and 1022 here; each record moves the same
    // count from one to the other.
    int capacity = kFrameBufSize - 2;

    size_t pos = 0;
    for (;;) {
        const std::string_view rest = jyb::sub(cmd, pos);
        const size_t name_at = find_value(rest, "cmdName", nullptr);
        if (name_at == std::string_view::npos) break;
        std::string_view name_text;
        if (!quoted_content(rest, name_at, &name_text)) return fail(JYB_EVALUE);
        char name[kCmdTextMax + 1];
        int r = command_text(name_text, name, "Exceeds cmd name length!!!\r\n");
        if (r != 0) return r;

        // The parameter belongs to this command only: it is looked for before
        // the next command's name, never taken from a later command.
        const size_t after_name = name_at + name_text.size() + 1;
        // Begins after the name's closing quote, so a cmdParam is found only if it follows its
        // cmdName.
        std::string_view own = jyb::sub(rest, after_name);
        const size_t next_name = find_value(own, "cmdName", nullptr);
        if (next_name != std::string_view::npos) own = jyb::sub(own, 0, next_name);
        const size_t param_at = find_value(own, "cmdParam", nullptr);
        std::string_view param_text;
        if (param_at == std::string_view::npos || !quoted_content(own, param_at, &param_text))
            return fail(JYB_EVALUE);
        char param[kCmdTextMax + 1];
        r = command_text(param_text, param, "Exceeds cmd params length!!!\r\n");
        if (r != 0) return r;

        svr_profile_log("cmdname: %s, cmdparams: %s\r\n", name, param);
        if (capacity < 1) return fail(JYB_ETOOLONG);
        // In and out: the room left goes in, the size of the record written comes back.
        int record = capacity;
        r = OPP_Profile_Parse2Device(buf.get() + length, &record, name, param);
        svr_profile_log("[OPP_Profile_Parse2Device] return = %d\r\n", r);
        if (r != 0) return r;
        length += record;
        capacity -= record;
        // Moves past the parameter's closing quote. For [{"cmdName":"onOff","cmdParam":"1"}] the
        // name starts at 13 and after_name is 13 + 5 + 1 = 19; the parameter lies 13 further on,
        // so pos grows by 19 + 13 + 1 + 1 = 34, the closing brace.
        pos += after_name + param_at + param_text.size() + 1;
    }
    if (length < 3) return fail(JYB_ENOTFOUND);
    OPP_DSCtrl_Pack(2005, 0, buf.get(), length, FROM_CLOUD, TO_MCU);
    return ok();
}

}  // namespace jyb

extern "C" {

// For callers with a null-terminated text; svr_frame_parse calls status_control_text directly,
// because its command list is part of a longer text and has no terminator of its own.
int status_control(int serialId, const char *cmd) {
    if (cmd == nullptr) return jyb::fail(JYB_EINVAL);
    return jyb::status_control_text(serialId, cmd);
}

// Converts a two-level list: each entry of resourceSerials adds its own two leading bytes, then
// one record per entry of its resourceSerial. An error abandons the groups already converted too,
// since packing comes last.
int resources_management(const char *pdata, int len) {
    if (pdata == nullptr || len < 0) return jyb::fail(JYB_ENOFRAME);
    // Cleared so that JYB_ENOMEM seen after the parse comes from the parse and not from an earlier
    // call.
    jyb::set_error(0);
    const Tree tree{jyb::cJSON_ParseWithLength(pdata, static_cast<size_t>(len))};
    if (tree.root == nullptr) return jyb::fail(jyb::last_error() == JYB_ENOMEM ? JYB_ENOMEM : JYB_ENOFRAME);
    jyb::HeapBuf<char> buf(kFrameBufSize);
    if (!buf) {
        svr_profile_log("[malloc] Error at line %d in func %s!!!\r\n", __LINE__, "resources_management");
        return jyb::fail(JYB_ENOMEM);
    }
    int length = 0;

    const jyb::cJSON *groups = jyb::cJSON_GetObjectItem(tree.root, "resourceSerials");
    const int group_count = jyb::cJSON_GetArraySize(groups);
    if (group_count == 0) return jyb::fail(JYB_ENOTFOUND);
    for (int i = 0; i < group_count; ++i) {
        const jyb::cJSON *group = jyb::cJSON_GetArrayItem(groups, i);
        const jyb::cJSON *serial = jyb::cJSON_GetObjectItem(group, "serialId");
        if (serial == nullptr) return jyb::fail(JYB_ENOTFOUND);
        // A group's header needs room as much as its records do.
        if (kFrameBufSize - length < 2) return jyb::fail(JYB_ETOOLONG);
        // A serialId may be quoted or bare. Other types give an empty text, whose leading digits
        // count as 0.
        const std::string_view serial_text = serial->type == jyb::JSON_STRING || serial->type == jyb::JSON_NUMBER
                                                 ? std::string_view(serial->org_value,
                                                                    static_cast<size_t>(serial->org_value_len))
                                                 : std::string_view();
        buf[length++] = 0x00;
        buf[length++] = static_cast<char>(jyb::leading_digits(serial_text) & 0xFF);

        const jyb::cJSON *resources = jyb::cJSON_GetObjectItem(group, "resourceSerial");
        const int resource_count = jyb::cJSON_GetArraySize(resources);
        if (resource_count == 0) return jyb::fail(JYB_ENOTFOUND);
        for (int j = 0; j < resource_count; ++j) {
            const jyb::cJSON *resource = jyb::cJSON_GetArrayItem(resources, j);
            const jyb::cJSON *name = jyb::cJSON_GetObjectItem(resource, "resourceName");
            const jyb::cJSON *info = jyb::cJSON_GetObjectItem(resource, "resourceInfo");
            if (name == nullptr || info == nullptr) return jyb::fail(JYB_ENOTFOUND);
            int capacity = kFrameBufSize - length;
            if (capacity < 1) return jyb::fail(JYB_ETOOLONG);
            // The value as it stood: digits, true or false, a string's content.
            jyb::HeapBuf<char> text(static_cast<size_t>(info->org_value_len) + 1);
            if (!text) {
                svr_profile_log("[malloc] Error at line %d in func %s!!!\r\n", __LINE__, "resources_management");
                return jyb::fail(JYB_ENOMEM);
            }
            memcpy(text.get(), info->org_value, static_cast<size_t>(info->org_value_len));
            text[static_cast<size_t>(info->org_value_len)] = '\0';
            const int r = OPP_Profile_Parse2Device(buf.get() + length, &capacity, name->valuestring, text.get());
            text.reset();
            svr_profile_log("[OPP_Profile_Parse2Device] return = %d\r\n", r);
            if (r != 0) return r;
            length += capacity;
        }
    }
    if (length < 2) return jyb::fail(JYB_ENOTFOUND);
    OPP_DSCtrl_Pack(2031, 0, buf.get(), length, FROM_CLOUD, TO_MCU);
    return jyb::ok();
}

// Takes the modules one by one and starts an upgrade for each. A missing version, url or md5 ends
// the walk there, after earlier modules were already handed on. A failed upgrade call does not end
// it: r is replaced by the next module's result, so the last one decides the return value.
int mods_ota_notify_entry(const char *pmod, int pmod_len) {
    if (pmod == nullptr || pmod_len < 1) return jyb::fail(JYB_EINVAL);
    int r = 0;
    bool any = false;
    int pos = 0;
    for (;;) {
        const char *open = nullptr;
        const int span = json_span(pmod + pos, pmod_len - pos, '{', &open);
        if (span <= 0) {
            // open tells the end of the list from an object that was begun but has no usable span;
            // a list without a single object is an error too.
            if (any && open == nullptr) break;  // no further module
            jyb::set_error(JYB_ENOTFOUND);
            return notice_failed(__LINE__, "mods_ota_notify_entry");
        }
        any = true;
        // Declared inside the loop so that each module's four copies are freed before the next is
        // read, and on the early returns.
        OwnedText name, version, url, md5;
        name.p = const_cast<char *>(json_get_string(open, span, "name", nullptr));
        // An absent name means the module itself; a name that could not be
        // copied must not be taken for that.
        if (name.p == nullptr && jyb::last_error() == JYB_ENOMEM) return notice_failed(__LINE__, "mods_ota_notify_entry");
        for (auto [copy, key] : {std::pair{&version, "version"}, std::pair{&url, "url"}, std::pair{&md5, "md5"}}) {
            copy->p = const_cast<char *>(json_get_string(open, span, key, nullptr));
            if (copy->p == nullptr) return notice_failed(__LINE__, "mods_ota_notify_entry");
        }
        if (name.p == nullptr || strcmp(name.p, get_name()) == 0)
            r = OPP_OTA_MasterModule(version.p, url.p, md5.p);
        else
            r = OPP_MOD_OTA_ModUpgrade(name.p, version.p, url.p, md5.p);
        // open points into pmod, so an object at offset 1 with a span of 12 makes the search
        // continue at 13.
        pos = static_cast<int>(open - pmod) + span;
    }
    // Either sign of r is accepted: 5 and -5 both record 5 and return -5.
    const int e = r < 0 ? -r : r;
    jyb::set_error(e);
    return -e;
}

// All three texts are required, and the upgrade starts only when each has been copied; they are
// freed when this function returns.
int profile_ota_notify_entry(const char *pinfo, int pinfo_len) {
    if (pinfo == nullptr || pinfo_len < 1) return jyb::fail(JYB_EINVAL);
    OwnedText version, url, md5;
    for (auto [copy, key] :
         {std::pair{&version, "latestVersion"}, std::pair{&url, "profileUrl"}, std::pair{&md5, "profileMd5"}}) {
        copy->p = const_cast<char *>(json_get_string(pinfo, pinfo_len, key, nullptr));
        if (copy->p == nullptr) return notice_failed(__LINE__, "profile_ota_notify_entry");
    }
    const int r = OPP_Profile_Upgrade(version.p, url.p, md5.p);
    const int e = r < 0 ? -r : r;
    jyb::set_error(e);
    return -e;
}

// Picks the handler by request code and returns its result. Where an answer is sent, its code is
// one below the request's: 2004 for 2005, 4012 for 4013. Requests that fail before their handler
// runs are answered only in the two upgrade cases.
int svr_frame_parse(int code, const char *pdata, int len) {
    if (pdata == nullptr || len < 0) return jyb::fail(JYB_EINVAL);
    const MemberText obj{std::string_view(pdata, static_cast<size_t>(len))};
    switch (code) {
    case 2003:
        OPP_DSCtrl_Pack(2003, 0, nullptr, 0, FROM_CLOUD, TO_MCU);
        return jyb::ok();
    case 2005: {
        uint32_t serial;
        if (!obj.number("serialId", &serial)) return COMMAND_FAILED();
        const std::string_view cmd = span_member(obj, "cmd", '[');
        if (cmd.empty()) return COMMAND_FAILED();
        const int ret = jyb::status_control_text(static_cast<int>(serial), cmd);
        if (ret != 0) answer_server(2004, ret);
        return ret;
    }
    case 2015: {
        std::string_view sub;
        if (!obj.string("subDeviceId", &sub)) return COMMAND_FAILED();
        return jyb::ok();
    }
    case 2025: return jyb::ok();
    case 2031: {
        const int ret = resources_management(pdata, len);
        if (ret != 0) answer_server(2030, ret);
        return ret;
    }
    case 4003: {
        const std::string_view latest = span_member(obj, "latestProfile", '{');
        // Answered in every case, a notice without its object too.
        const int ret = latest.empty() ? COMMAND_FAILED()
                                       : profile_ota_notify_entry(latest.data(), static_cast<int>(latest.size()));
        answer_server(4002, ret);
        return ret;
    }
    case 4009: {
        std::string_view sw, level;
        if (!obj.string("switch", &sw)) return COMMAND_FAILED();
        // Zero-filled, so that after a copy of at most 15 characters the last byte still ends the
        // text.
        char level_text[kLevelMax + 1] = {};
        const bool has_level = obj.string("logLevel", &level);
        if (has_level) memcpy(level_text, level.data(), level.size() < kLevelMax ? level.size() : kLevelMax);
        // Only the first character counts; an empty value passes a null character, as an empty
        // view has no sw[0] to read.
        set_log_switch(sw.empty() ? '\0' : sw[0]);
        set_log_level(has_level ? level_text : nullptr);
        return jyb::ok();
    }
    case 4013: {
        const std::string_view modules = span_member(obj, "modules", '[');
        // Answered in every case, a notice without its array too.
        const int ret = modules.empty() ? COMMAND_FAILED()
                                        : mods_ota_notify_entry(modules.data(), static_cast<int>(modules.size()));
        answer_server(4012, ret);
        // Saved and put back around set_ota_notify_code, so that the indicator still matches ret
        // when the caller reads it.
        const int e = jyb::last_error();
        set_ota_notify_code(4012);
        jyb::set_error(e);
        return ret;
    }
    default: return jyb::fail(JYB_ENOSYS);
    }
}

}  // extern "C"
