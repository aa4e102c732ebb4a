// Arithmetic in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
// constexpr so that the block core builds its tables at compile time and the
// byte-oriented BlockAes module builds the same tables at run time from one
// definition.
#pragma once
#include <stdint.h>

namespace jyb::gf {

constexpr uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80u) ? 0x1Bu : 0u));
}

constexpr uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1u) r ^= a;
        a = xtime(a);
        b = static_cast<uint8_t>(b >> 1);
    }
    return r;
}

// Powers of the generator 3 and their logarithms; log[0] is unused.
constexpr void pow_log(uint8_t *pw, uint8_t *lg) {
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        pw[i] = x;
        lg[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x));  // x * 3
    }
    pw[255] = pw[0];
    lg[0] = 0;
}

// S-box: multiplicative inverse (0 maps to 0), then the affine map with 0x63.
constexpr void sbox(const uint8_t *pw, const uint8_t *lg, uint8_t *s) {
    for (int i = 0; i < 256; ++i) {
        uint8_t inv = (i == 0) ? 0 : pw[255 - lg[i]];
        uint8_t r = inv;
        for (int k = 1; k <= 4; ++k) r ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
        s[i] = static_cast<uint8_t>(r ^ 0x63u);
    }
}

constexpr void sbox_inv(const uint8_t *s, uint8_t *si) {
    for (int i = 0; i < 256; ++i) si[s[i]] = static_cast<uint8_t>(i);
}

}  // namespace jyb::gf
