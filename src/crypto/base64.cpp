// Base64 codec. Both directions work on whole groups with table lookups; the
// decoder takes a careful per-character path only for a group that holds "="
// or a byte outside the alphabet, which in practice is the last one.
#include "crypto/base64.h"

#include <stdint.h>

// Converts between bytes and Base64 text, with this alphabet as the single source for both
// directions. The decode table is derived from it at compile time, and the encoder indexes it
// directly. Both codecs take whole groups first, then the tail, and end the output with a zero
// byte that the reported length leaves out.
extern "C" constexpr unsigned char encodeCharacterTable[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

struct DecodeTable {
    unsigned char v[256];
};

constexpr DecodeTable make_decode_table() {
    DecodeTable t{};
    // Zero is the value of 'A', so bytes outside the alphabet need a distinct mark. 0xFF has bit 7
    // set, which no value from 0 to 63 has.
    for (auto &x : t.v) x = 0xFF;
    for (int i = 0; i < 64; ++i) t.v[encodeCharacterTable[i]] = static_cast<unsigned char>(i);
    return t;
}

constexpr DecodeTable kDecode = make_decode_table();

}  // namespace

extern "C" {

// The sixteen R16 blocks must cover all 256 indexes; a dropped one would leave trailing zeros,
// which decode like 'A'.
const unsigned char decodeCharacterTable[256] = {
#define R(i) kDecode.v[i], kDecode.v[i + 1], kDecode.v[i + 2], kDecode.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

void base64_encode(unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length) {
    // Returning here leaves *output_length unwritten. Empty input passes and yields only the
    // terminator.
    if (output == nullptr || (input == nullptr && input_length != 0)) return;
    const unsigned char *t = encodeCharacterTable;
    const unsigned char *p = input;
    unsigned char *o = output;
    unsigned n = input_length;
    for (; n >= 3; n -= 3, p += 3, o += 4) {
        const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        o[0] = t[v >> 18];
        o[1] = t[(v >> 12) & 63u];
        o[2] = t[(v >> 6) & 63u];
        o[3] = t[v & 63u];
    }
    if (n != 0) {
        // p[1] is read only when two bytes remain. "M" becomes "TQ==", "Ma" becomes "TWE=".
        const uint32_t v = uint32_t{p[0]} << 16 | (n == 2 ? uint32_t{p[1]} << 8 : 0u);
        o[0] = t[v >> 18];
        o[1] = t[(v >> 12) & 63u];
        o[2] = n == 2 ? t[(v >> 6) & 63u] : '=';
        o[3] = '=';
        o += 4;
    }
    *o = 0;
    if (output_length != nullptr) *output_length = static_cast<unsigned>(o - output);
}

// All four characters of a group are read before its three bytes are written, so output may equal
// a non-empty input.
void base64_decode(unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length) {
    if (output == nullptr || (input == nullptr && input_length != 0)) return;
    const unsigned char *t = decodeCharacterTable;
    const unsigned char *p = input;
    const unsigned char *const end = input + input_length;
    unsigned char *o = output;
    // Whole groups of four alphabet characters.
    while (end - p >= 4) {
        const uint32_t a = t[p[0]], b = t[p[1]], c = t[p[2]], d = t[p[3]];
        // One test covers four lookups. p has not moved, so the loop below rereads this group.
        if ((a | b | c | d) & 0x80u) break;
        // "TWFu" gives 19, 22, 5, 46, hence 0x4D616E, "Man".
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        p += 4;
    }
    // From here one character at a time: stop at "=", let other bytes outside
    // the alphabet enter the formulas as 0xFF (hence "+", not "|").
    unsigned g[4];
    unsigned k = 0;
    for (; p < end && *p != '='; ++p) {
        g[k++] = t[*p];
        if (k == 4) {
            o[0] = static_cast<unsigned char>((g[0] << 2) + ((g[1] >> 4) & 3u));
            o[1] = static_cast<unsigned char>((g[1] << 4) + ((g[2] >> 2) & 15u));
            // With g[2] = 1 and g[3] = 0xFF the sum 319 is stored as 0x3F, where "|" would store
            // 0xFF.
            o[2] = static_cast<unsigned char>((g[2] << 6) + g[3]);
            o += 3;
            k = 0;
        }
    }
    // Missing "=" is accepted. Two leftover characters give one byte, three give two, and a single
    // one is dropped.
    if (k >= 2) *o++ = static_cast<unsigned char>((g[0] << 2) + ((g[1] >> 4) & 3u));
    if (k == 3) *o++ = static_cast<unsigned char>((g[1] << 4) + ((g[2] >> 2) & 15u));
    *o = 0;
    if (output_length != nullptr) *output_length = static_cast<unsigned>(o - output);
}

// An upper bound that includes the terminator: for len = 100, n is 137 and the result 139, while
// the encoder writes 136 characters plus the zero.
int Base64_required_len(int len) {
    const int n = (4 * len) / 3 + 4;
    return n + n / 72 + 1;
}

}  // extern "C"
