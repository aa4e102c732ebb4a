#include "text/num_text.h"

namespace jyb {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One more decimal digit into a 32-bit sum. Unsigned arithmetic gives the wrap
// without undefined behaviour; once wrapped to a negative value the sum is no
// longer multiplied, so further digits are only added.
uint32_t push_digit(uint32_t acc, char c) {
    if (static_cast<int32_t>(acc) >= 1) acc *= 10u;
    return acc + static_cast<uint32_t>(c - '0');
}

int parse_int(const char *str) {
    if (str == nullptr) return 0;
    uint32_t acc = 0;
    for (const char *p = str; is_digit(*p); ++p) acc = push_digit(acc, *p);
    return static_cast<int32_t>(acc);
}

float parse_float(const char *str) {
    if (str == nullptr) return 0.0f;
    uint32_t whole = 0;
    uint32_t frac = 0;
    uint32_t divisor = 1;
    bool after_point = false;
    // The walk ends at the terminator at the latest: it is neither a digit nor a point.
    for (const char *p = str; *p != '\0'; ++p) {
        if (is_digit(*p)) {
            if (!after_point) {
                whole = push_digit(whole, *p);
                continue;
            }
            frac = push_digit(frac, *p);
            divisor *= 10u;
            if (divisor == 1000000u) break;
        } else if (*p == '.' && !after_point) {
            after_point = true;
        } else {
            break;
        }
    }
    return static_cast<float>(static_cast<int32_t>(whole)) +
           static_cast<float>(frac) / static_cast<float>(divisor);
}

}  // namespace

size_t strcspn(const char *str1, const char *str2) {
    if (str1 == nullptr || str2 == nullptr) return static_cast<size_t>(-1);
    for (size_t i = 0; str1[i] != '\0'; ++i) {
        for (const char *s = str2; *s != '\0'; ++s) {
            if (*s == str1[i]) return i;
        }
    }
    return static_cast<size_t>(-1);
}

void hex_encode(uint8_t *out, const uint8_t *in, size_t len, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = static_cast<uint8_t>(digits[in[i] >> 4]);
        out[2 * i + 1] = static_cast<uint8_t>(digits[in[i] & 0x0F]);
    }
}

}  // namespace jyb

extern "C" {

int std_atoi(const char *str) { return jyb::parse_int(str); }
int jyb_atoi(const char *str) { return jyb::parse_int(str); }
float std_atof(const char *str) { return jyb::parse_float(str); }
float jyb_atof(const char *str) { return jyb::parse_float(str); }

uint8_t CharToHex(uint8_t bHex) {
    const int v = jyb::hex_digit_value(bHex);
    return v < 0 ? 0xFF : static_cast<uint8_t>(v);
}

uint8_t HexToChar(uint8_t bChar) {
    if (bChar <= 9) return static_cast<uint8_t>('0' + bChar);
    if (bChar <= 15) return static_cast<uint8_t>('A' + bChar - 10);
    return 0xFF;
}

void StrToHex(uint8_t *pHexBuf, uint8_t *Str, uint16_t len) {
    if (pHexBuf == nullptr || Str == nullptr) return;
    // Upper-cases, then maps '0'.. to 0.. and 'A'.. to 10..; other characters give
    // whatever this arithmetic yields, as callers validate beforehand when they care.
    auto nibble = [](uint8_t c) {
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
        uint8_t v = static_cast<uint8_t>(c - '0');
        if (v >= 10) v = static_cast<uint8_t>(v - 7);
        return v;
    };
    for (size_t i = 0; i < len; ++i) {
        pHexBuf[i] = static_cast<uint8_t>(nibble(Str[2 * i]) * 16 + nibble(Str[2 * i + 1]));
    }
}

void HexToStr(uint8_t *pStrBuf, uint8_t *pHexBuf, uint16_t len, char IsNeedStopChar) {
    if (pStrBuf == nullptr || pHexBuf == nullptr) return;
    jyb::hex_encode(pStrBuf, pHexBuf, len, true);
    if (IsNeedStopChar != 0) pStrBuf[2 * static_cast<size_t>(len)] = '\0';
}

}  // extern "C"
