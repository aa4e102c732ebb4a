#include "text/json_scan.h"

#include <string.h>

#include <string_view>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "text/num_text.h"

namespace jyb {

// Looks for the quoted key in place rather than building the pattern on the
// heap. Every step is bounded by text, so a key at the very end of a buffer is
// never stepped past.
size_t find_value(std::string_view text, std::string_view name, bool *is_string) {
    size_t at = 0;
    for (;;) {
        at = text.find(name, at);
        if (at == std::string_view::npos) return at;
        const size_t end = at + name.size();
        if (at >= 1 && text[at - 1] == '"' && end < text.size() && text[end] == '"') {
            at = end + 1;
            break;
        }
        ++at;
    }
    auto skip_blanks = [&] { while (at < text.size() && text[at] == ' ') ++at; };
    skip_blanks();
    // The separator: in well-formed input the colon, but whatever stands here is
    // taken as such. A text that ends here has no value to point at.
    if (at >= text.size()) return std::string_view::npos;
    ++at;
    skip_blanks();
    if (at < text.size() && text[at] == '"') {
        ++at;
        if (is_string != nullptr) *is_string = true;
    }
    return at;
}

}  // namespace jyb

extern "C" {

char *value_addr_get(const char *src, const char *name, int *type) {
    if (src == nullptr || name == nullptr) return nullptr;
    bool is_string = false;
    const size_t at = jyb::find_value(src, name, &is_string);
    if (at == std::string_view::npos) return nullptr;
    if (is_string && type != nullptr) *type = 1;
    return const_cast<char *>(src + at);
}

int json_span(const char *src, int src_len, char c, const char **pstart) {
    if (src == nullptr) return 0;
    char closing;
    if (c == '[') {
        closing = ']';
    } else if (c == '{') {
        closing = '}';
    } else {
        return 0;
    }
    // Full-width counters: a long window or deep nesting must not wrap a counter
    // into a wrong span or an endless scan.
    int i = 0;
    while (i < src_len && src[i] != c) ++i;
    if (i >= src_len) return 0;
    if (pstart != nullptr) *pstart = src + i;
    const int open = i;
    long depth = 0;
    for (++i; i < src_len; ++i) {
        if (src[i] == closing) {
            if (depth == 0) return i - open + 1;
            --depth;
        } else if (src[i] == c) {
            ++depth;
        }
    }
    return 0;
}

const char *json_get_string(const char *psrc, int psrc_len, const char *name, int *dest_len) {
    if (psrc == nullptr || psrc_len < 1 || name == nullptr) {
        jyb::set_error(JYB_EINVAL);
        return nullptr;
    }
    // The text ends at psrc_len or at an earlier NUL: a buffer without terminator
    // is never read past its length.
    const void *nul = memchr(psrc, '\0', static_cast<size_t>(psrc_len));
    const size_t size = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - psrc)
                                       : static_cast<size_t>(psrc_len);
    const std::string_view text(psrc, size);
    bool is_string = false;
    const size_t at = jyb::find_value(text, name, &is_string);
    if (at == std::string_view::npos) {
        jyb::set_error(JYB_ENOTFOUND);
        return nullptr;
    }
    const size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) {
        jyb::set_error(JYB_ENOTFOUND);
        return nullptr;
    }
    const size_t n = quote - at;
    if (dest_len != nullptr) {
        *dest_len = static_cast<int>(n);
        return psrc + at;
    }
    jyb::HeapBuf<char> copy(n + 1);
    if (!copy) {
        JYB_LOG_MALLOC_ERROR();
        jyb::set_error(JYB_ENOMEM);
        return nullptr;
    }
    memcpy(copy.get(), psrc + at, n);
    copy[n] = '\0';
    return copy.release();
}

uint8_t isDigitalString(const char *p_cStr) {
    if (p_cStr == nullptr) return 0;
    for (const char *p = p_cStr; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
    }
    return 1;
}

uint8_t isHexString(const char *p_cStr) {
    if (p_cStr == nullptr) return 0;
    for (const char *p = p_cStr; *p != '\0'; ++p) {
        if (jyb::hex_digit_value(static_cast<unsigned char>(*p)) < 0) return 0;
    }
    return 1;
}

int hex2hexstr(uint8_t *out, uint8_t *in, int len) {
    if (out == nullptr || in == nullptr || len < 1) return -1;
    jyb::hex_encode(out, in, static_cast<size_t>(len), false);
    out[2 * static_cast<size_t>(len)] = '\0';
    return 0;
}

unsigned char chr2hex(const char c) {
    const int v = jyb::hex_digit_value(static_cast<unsigned char>(c));
    return v < 0 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(v);
}

int hexstr2hex(uint8_t *out, uint8_t *in, int len) {
    if (out == nullptr || in == nullptr || len < 1 || (len % 2) != 0) return -1;
    // Both digits are read before the byte is stored at or before them, which is
    // what makes the conversion in place safe.
    for (int j = 0; j < len / 2; ++j) {
        const uint8_t hi = chr2hex(static_cast<char>(in[2 * j]));
        const uint8_t lo = chr2hex(static_cast<char>(in[2 * j + 1]));
        out[j] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

}  // extern "C"
