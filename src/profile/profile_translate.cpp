// Translation of one attribute between the MCU's byte record and the cloud's
// name/value text, driven by the loaded profile.
#include <string.h>

#include "core/bytes.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/shared.h"
#include "plat/console.h"
#include "profile/profile.h"
#include "profile/internal/profile_list.h"
#include "text/json_scan.h"

using jyb::fail;
using jyb::ok;

namespace {

// A record's length byte bounds what one record can carry.
constexpr size_t kMaxValueLen = 255;

// Length of a text, looking at no more than max characters (a text may be
// longer or lack its terminator).
size_t text_len(const char *text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0') ++n;
    return n;
}

size_t name_len(const T_ProfileParse &e) { return text_len(e.cName, sizeof e.cName); }

// The entry's length follows the last value translated to the device. The
// list is shared with the manager task: the byte is stored whole.
void set_len(T_ProfileParse *e, uint8_t len) { jyb::atomic_view(e->ucLen).store(len, std::memory_order_relaxed); }

const T_ProfileParse *find_by_id(const T_ProfileParse *p, uint8_t id) {
    for (; p != nullptr; p = p->p_tNext)
        if (p->ucId == id) return p;
    return nullptr;
}

T_ProfileParse *find_by_name(T_ProfileParse *p, const char *name) {
    for (; p != nullptr; p = p->p_tNext) {
        const size_t n = name_len(*p);
        if (strncmp(p->cName, name, n) == 0 && name[n] == '\0') return p;
    }
    return nullptr;
}

int put_text(char *out, int32_t *cap, const char *text, size_t len) {
    if (*cap < 0 || static_cast<size_t>(*cap) < len) return fail(JYB_ENOSPACE);
    memcpy(out, text, len);
    *cap = static_cast<int32_t>(len);
    return ok();
}

// Decimal digits only (checked by the caller) to a value of at most 32 bits.
bool parse_u32(const char *text, uint32_t *value) {
    uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

int value_to_text(const uint8_t *value, uint8_t len, char *out, int32_t *cap) {
    uint32_t v = 0;
    for (uint8_t i = 0; i < len; ++i) v = (v << 8) | value[i];
    jyb::HeapBuf<char> digits(12);
    if (!digits) {
        jyb::log_malloc_error(__LINE__, "OPP_Profile_Parse2Server");
        return fail(JYB_ENOMEM);
    }
    memset(digits.get(), 0, digits.size());
    const int n = rtl_sprintf(digits.get(), "%u", static_cast<unsigned>(v));
    return put_text(out, cap, digits.get(), static_cast<size_t>(n));
}

}  // namespace

extern "C" {

int OPP_Profile_Parse2Server(char *p_cOutName, int32_t *p_sdwOutNameLen, char *p_cOutParams,
                             int32_t *p_sdwOutParamsLen, const char *p_cIn, int32_t sdwInLen) {
    if (p_cOutName == nullptr || p_sdwOutNameLen == nullptr || p_cOutParams == nullptr ||
        p_sdwOutParamsLen == nullptr || p_cIn == nullptr || sdwInLen < 1)
        return fail(JYB_EINVAL);
    if (sdwInLen < 4) return fail(JYB_EBADREC);
    const auto *rec = reinterpret_cast<const uint8_t *>(p_cIn);
    const uint8_t id = rec[DP_FMT_POS_ID];
    const uint8_t type = rec[DP_FMT_POS_TYPE];
    const uint8_t len = rec[DP_FMT_POS_LEN];
    const uint8_t *value = rec + DP_FMT_POS_VALUE;
    const bool complete = sdwInLen >= int32_t{len} + 3;

    jyb::ProfileHold hold;
    if (hold.head() == nullptr) return fail(JYB_EINVAL);
    const T_ProfileParse *entry = find_by_id(hold.head(), id);
    if (entry == nullptr) return fail(JYB_ENOATTR);

    // The name goes out first: a caller reporting a refused attribute has it.
    if (put_text(p_cOutName, p_sdwOutNameLen, entry->cName, name_len(*entry)) != 0) return fail(JYB_ENOSPACE);
    if (type != entry->ucType) return fail(JYB_EPROFILE);

    switch (type) {
    case DP_TYPE_BOOL: {
        if (len != 1) return fail(JYB_EPROFILE);
        const char *text = value[0] != 0 ? "true" : "false";
        return put_text(p_cOutParams, p_sdwOutParamsLen, text, strlen(text));
    }
    case DP_TYPE_VALUE:
    case DP_TYPE_ENUM:
        if (len < 1 || len > 4) return fail(JYB_EPROFILE);
        if (!complete) return fail(JYB_EBADREC);
        return value_to_text(value, len, p_cOutParams, p_sdwOutParamsLen);
    case DP_TYPE_STRING:
        if (len < 1) return fail(JYB_EPROFILE);
        if (!complete) return fail(JYB_EBADREC);
        return put_text(p_cOutParams, p_sdwOutParamsLen, reinterpret_cast<const char *>(value), len);
    case DP_TYPE_RAW:
        if (len < 1) return fail(JYB_EPROFILE);
        if (!complete) return fail(JYB_EBADREC);
        // The conversion ends with a NUL after the digits, which is not counted.
        if (*p_sdwOutParamsLen < 2 * int32_t{len} + 1) return fail(JYB_ENOSPACE);
        hex2hexstr(reinterpret_cast<uint8_t *>(p_cOutParams), const_cast<uint8_t *>(value), len);
        *p_sdwOutParamsLen = 2 * int32_t{len};
        return ok();
    default:
        return fail(JYB_EVALUE);
    }
}

int OPP_Profile_Parse2Device(char *p_cOut, signed int *p_sdwOutLen, const char *p_cName, const char *p_cParams) {
    if (p_cOut == nullptr || p_sdwOutLen == nullptr || p_cName == nullptr || p_cParams == nullptr)
        return fail(JYB_EINVAL);
    const int cap = *p_sdwOutLen;
    if (cap < 4) return fail(JYB_ENOSPACE);

    jyb::ProfileHold hold;
    if (hold.head() == nullptr) return fail(JYB_EINVAL);
    T_ProfileParse *entry = find_by_name(hold.head(), p_cName);
    if (entry == nullptr) return fail(JYB_ENOATTR);
    OPP_Profile_ShowParseData(entry);

    auto *out = reinterpret_cast<uint8_t *>(p_cOut);
    // The record carries the entry's id and type; written only once the value is accepted.
    auto record_head = [&](size_t len) {
        out[DP_FMT_POS_ID] = entry->ucId;
        out[DP_FMT_POS_TYPE] = entry->ucType;
        out[DP_FMT_POS_LEN] = static_cast<uint8_t>(len);
        *p_sdwOutLen = static_cast<int>(len + 3);
    };
    switch (entry->ucType) {
    case DP_TYPE_BOOL: {
        set_len(entry, 1);
        uint8_t v;
        if (p_cParams[0] == '0' || p_cParams[0] == '1')
            v = static_cast<uint8_t>(p_cParams[0] - '0');
        else if (strncmp(p_cParams, "false", 5) == 0 || strncmp(p_cParams, "FALSE", 5) == 0)
            v = 0;
        else if (strncmp(p_cParams, "true", 4) == 0 || strncmp(p_cParams, "TRUE", 4) == 0)
            v = 1;
        else
            return fail(JYB_EVALUE);
        record_head(1);
        out[DP_FMT_POS_VALUE] = v;
        return ok();
    }
    case DP_TYPE_VALUE:
    case DP_TYPE_ENUM: {
        uint32_t v = 0;
        // Values beyond 32 bits would wrap into a different number.
        if (!isDigitalString(p_cParams) || !parse_u32(p_cParams, &v)) return fail(JYB_EVALUE);
        const uint8_t n = v <= 0xFFu ? 1 : v <= 0xFFFFu ? 2 : v <= 0xFFFFFFu ? 3 : 4;
        set_len(entry, n);
        if (cap < n + 3) return fail(JYB_ENOSPACE);
        uint8_t be[4];
        jyb::put_be32(be, v);
        record_head(n);
        memcpy(out + DP_FMT_POS_VALUE, be + (4 - n), n);
        return ok();
    }
    case DP_TYPE_STRING: {
        // The length byte cannot describe more than 255 characters.
        const size_t len = text_len(p_cParams, kMaxValueLen + 1);
        if (len > kMaxValueLen) return fail(JYB_EVALUE);
        if (static_cast<size_t>(cap) < len + 3) return fail(JYB_ENOSPACE);
        record_head(len);
        memcpy(out + DP_FMT_POS_VALUE, p_cParams, len);
        return ok();
    }
    case DP_TYPE_RAW: {
        if (!isHexString(p_cParams)) return fail(JYB_EVALUE);
        // A trailing odd digit is ignored; more than 255 bytes do not fit the length byte.
        const size_t len = text_len(p_cParams, 2 * kMaxValueLen + 2) / 2;
        if (len > kMaxValueLen) return fail(JYB_EVALUE);
        if (static_cast<size_t>(cap) < len + 3) return fail(JYB_ENOSPACE);
        record_head(len);
        if (len > 0)
            hexstr2hex(out + DP_FMT_POS_VALUE, reinterpret_cast<uint8_t *>(const_cast<char *>(p_cParams)),
                       static_cast<int>(2 * len));
        return ok();
    }
    default:
        return fail(JYB_EVALUE);
    }
}

}  // extern "C"
