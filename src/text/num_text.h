// Number parsing, character-set span and hexadecimal conversions used across the
// library instead of the C library's parsers (no sign, no white space, no locale).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decimal digits from the first character up to the first non-digit; no sign,
 * no leading blanks: "-5", " 5" and "abc" give 0, null gives 0. The sum is kept
 * in 32 bits: a text beyond 2147483647 wraps (read as uint32_t, values up to
 * 4294967295 come out right), later digits after a wrap are only added. */
int std_atoi(const char *str);
int jyb_atoi(const char *str);

/* Digits, one optional point, at most 6 fractional digits (further ones are
 * dropped, not rounded); any other character ends the text. Null gives 0.0. */
float std_atof(const char *str);
float jyb_atof(const char *str);

/* '0'-'9', 'A'-'F', 'a'-'f' to 0..15; anything else gives 0xFF. */
uint8_t CharToHex(uint8_t bHex);
/* 0..15 to '0'-'9', 'A'-'F'; anything else gives 0xFF. */
uint8_t HexToChar(uint8_t bChar);

/* Reads exactly 2 * len characters of Str and writes len bytes, first digit of a
 * pair as high nibble. Digits are not validated (see isHexString). */
void StrToHex(uint8_t *pHexBuf, uint8_t *Str, uint16_t len);
/* Writes 2 * len upper-case digits, plus a NUL when IsNeedStopChar is nonzero. */
void HexToStr(uint8_t *pStrBuf, uint8_t *pHexBuf, uint16_t len, char IsNeedStopChar);

#ifdef __cplusplus
}

namespace jyb {

// Index of the first character of str1 that occurs in str2, or (size_t)-1 when
// there is none or an argument is null. Not the C library's rule (which answers
// strlen(str1)), hence kept in this namespace: code outside it keeps ::strcspn.
size_t strcspn(const char *str1, const char *str2);

// Value of a hexadecimal digit, or -1 for any other character.
inline int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes 2 * len digits (no terminator), high nibble first.
void hex_encode(uint8_t *out, const uint8_t *in, size_t len, bool upper);

}  // namespace jyb
#endif
