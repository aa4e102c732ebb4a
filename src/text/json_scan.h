// Scanners that find what the library needs directly in JSON text, without a
// parse tree, and the hexadecimal text helpers used with them. Purely textual:
// no nesting levels, no escapes, no notion of being inside a string value.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address of the value of the first "name" in the NUL-terminated src: after the
 * key, blanks (0x20), one separator character (not checked) and blanks again are
 * skipped. For a string value the address is its first content character and
 * *type (when not null) is set to 1; otherwise *type is left as it was. Null when
 * an argument is null, the key is absent, or the text ends before the separator. */
char *value_addr_get(const char *src, const char *name, int *type);

/* Length of the first span opened by c ('[' or '{') in src[0, src_len), from the
 * opening to its matching closing character, both included; only brackets of c's
 * kind are counted. 0 when c is another character, src is null or the span is not
 * closed within src_len. *pstart (when not null) gets the opening's address as
 * soon as it is found, even if 0 is returned afterwards. */
int json_span(const char *src, int src_len, char c, const char **pstart);

/* The string value of key "name" within src[0, psrc_len) (or up to a NUL, if one
 * comes first): its content runs to the next double quote. With dest_len, returns
 * the address inside psrc and stores the length there; without, returns a new
 * NUL-terminated copy that the caller frees with vPortFree. Null with the error
 * indicator set on failure: 22 bad arguments, 63 not found (or no closing quote),
 * 28 no memory. The indicator is not cleared on success. */
const char *json_get_string(const char *psrc, int psrc_len, const char *name, int *dest_len);

/* 1 when every character is a decimal (isDigitalString) or hexadecimal
 * (isHexString) digit, the empty text included; 0 otherwise or for null. */
uint8_t isDigitalString(const char *p_cStr);
uint8_t isHexString(const char *p_cStr);

/* len bytes to 2 * len lower-case digits and a NUL (out holds 2 * len + 1).
 * 0, or -1 for a null pointer or len < 1. */
int hex2hexstr(uint8_t *out, uint8_t *in, int len);

/* Value of a hex digit; any other character is returned as its own code. */
unsigned char chr2hex(const char c);

/* len digits to len / 2 bytes, first digit of a pair as high nibble; out may be
 * in itself. No terminator, no validation. 0, or -1 for a null pointer, len < 1
 * or an odd len. */
int hexstr2hex(uint8_t *out, uint8_t *in, int len);

#ifdef __cplusplus
}

#include <stddef.h>

#include <string_view>

namespace jyb {

// value_addr_get over a bounded text: the offset of the value of the first
// "name" key within text (a string's first content character, *is_string then
// set when not null), or npos.
size_t find_value(std::string_view text, std::string_view name, bool *is_string);

}  // namespace jyb
#endif
