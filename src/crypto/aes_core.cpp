// AES-128 block core behind the mode layer.
//
// One 1 KiB table per direction: Te[x] is the MixColumns column of S(x) and
// Td[x] the InvMixColumns column of S^-1(x); the other three rows are the same
// word rotated, which a Cortex-M4 gets for free in the barrel shifter of EOR.
// That keeps the core at about 2.3 KiB of tables (the S-box lives inside Te)
// while a round still costs 16 lookups, not the 4 KiB or 8 KiB of the
// four-table layout. The state is four little-endian column words (row r in
// bits 8r..8r+7). The tables are built at compile time from the field
// arithmetic, so there is no table literal to get wrong.
#include <stddef.h>

#include "crypto/internal/aes.h"
#include "crypto/internal/gf256.h"

namespace {

struct Tables {
    uint32_t te[256];
    uint32_t td[256];
    uint8_t inv_s[256];
};

constexpr Tables make_tables() {
    uint8_t pw[256]{}, lg[256]{}, s[256]{}, si[256]{};
    jyb::gf::pow_log(pw, lg);
    jyb::gf::sbox(pw, lg, s);
    jyb::gf::sbox_inv(s, si);
    Tables t{};
    for (int i = 0; i < 256; ++i) {
        const uint8_t a = s[i];
        const uint8_t a2 = jyb::gf::xtime(a);
        t.te[i] = uint32_t{a2} | uint32_t{a} << 8 | uint32_t{a} << 16 | uint32_t(a2 ^ a) << 24;
        const uint8_t b = si[i];
        t.td[i] = uint32_t{jyb::gf::mul(b, 14)} | uint32_t{jyb::gf::mul(b, 9)} << 8 |
                  uint32_t{jyb::gf::mul(b, 13)} << 16 | uint32_t{jyb::gf::mul(b, 11)} << 24;
        t.inv_s[i] = b;
    }
    return t;
}

constexpr Tables kT = make_tables();

constexpr int kRounds = 10;
constexpr unsigned kKeyLen = 16;

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32u - n)); }
// Byte r of a column as a table index (size_t spares a 64-bit host the
// zero-extensions; on the target it is the same 32-bit register).
inline size_t b0(uint32_t x) { return x & 0xFFu; }
inline size_t b1(uint32_t x) { return (x >> 8) & 0xFFu; }
inline size_t b2(uint32_t x) { return (x >> 16) & 0xFFu; }
inline size_t b3(uint32_t x) { return x >> 24; }
// Two instructions: always inlined, also into the key schedules, which -Os
// would otherwise leave calling it per byte.
__attribute__((always_inline)) inline uint32_t sbox(size_t x) { return (kT.te[x] >> 8) & 0xFFu; }

inline uint32_t load32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t s_col(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (sbox(b0(a)) | sbox(b1(b)) << 8 | sbox(b2(c)) << 16 | sbox(b3(d)) << 24) ^ k;
}
inline uint32_t is_col(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t{kT.inv_s[b0(a)]} | uint32_t{kT.inv_s[b1(b)]} << 8 | uint32_t{kT.inv_s[b2(c)]} << 16 |
            uint32_t{kT.inv_s[b3(d)]} << 24) ^ k;
}

struct State {
    uint32_t a, b, c, d;
};

// Adds the four table words of one input column to the output columns its
// bytes land in (row r rotated by 8r). Walking the state input column by input
// column lets each word be taken apart in place.
inline void spread(const uint32_t *tab, uint32_t w, uint32_t &o0, uint32_t &o1, uint32_t &o2, uint32_t &o3) {
    o0 ^= tab[b0(w)];
    o1 ^= rotl(tab[b1(w)], 8);
    o2 ^= rotl(tab[b2(w)], 16);
    o3 ^= rotl(tab[b3(w)], 24);
}

// SubBytes, ShiftRows (row r of column j comes from column j + r), MixColumns
// and AddRoundKey in one.
inline State enc_round(const State &s, const uint32_t *k) {
    State t{k[0], k[1], k[2], k[3]};
    spread(kT.te, s.a, t.a, t.d, t.c, t.b);
    spread(kT.te, s.b, t.b, t.a, t.d, t.c);
    spread(kT.te, s.c, t.c, t.b, t.a, t.d);
    spread(kT.te, s.d, t.d, t.c, t.b, t.a);
    return t;
}
// The inverse round: row r of column j comes from column j - r.
inline State dec_round(const State &s, const uint32_t *k) {
    State t{k[0], k[1], k[2], k[3]};
    spread(kT.td, s.a, t.a, t.b, t.c, t.d);
    spread(kT.td, s.b, t.b, t.c, t.d, t.a);
    spread(kT.td, s.c, t.c, t.d, t.a, t.b);
    spread(kT.td, s.d, t.d, t.a, t.b, t.c);
    return t;
}

// The last round has no MixColumns: plain S-box bytes, ShiftRows as above,
// written straight to the block.
inline void enc_last(const State &s, const uint32_t *k, uint8_t *out) {
    store32(out, s_col(s.a, s.b, s.c, s.d, k[0]));
    store32(out + 4, s_col(s.b, s.c, s.d, s.a, k[1]));
    store32(out + 8, s_col(s.c, s.d, s.a, s.b, k[2]));
    store32(out + 12, s_col(s.d, s.a, s.b, s.c, k[3]));
}
inline void dec_last(const State &s, const uint32_t *k, uint8_t *out) {
    store32(out, is_col(s.a, s.d, s.c, s.b, k[0]));
    store32(out + 4, is_col(s.b, s.a, s.d, s.c, k[1]));
    store32(out + 8, is_col(s.c, s.b, s.a, s.d, k[2]));
    store32(out + 12, is_col(s.d, s.c, s.b, s.a, k[3]));
}

using Round = State (*)(const State &, const uint32_t *);
using LastRound = void (*)(const State &, const uint32_t *, uint8_t *);

template <Round round, LastRound last>
inline void crypt_block(const uint32_t *rk, uint8_t *data) {
    State s{load32(data) ^ rk[0], load32(data + 4) ^ rk[1], load32(data + 8) ^ rk[2], load32(data + 12) ^ rk[3]};
    for (int r = 1; r < kRounds; ++r) {
        rk += 4;
        s = round(s, rk);
    }
    last(s, rk + 4, data);
}

// InvMixColumns of one word: Td[S[x]] is the InvMixColumns column of x.
inline uint32_t inv_mix(uint32_t w) {
    return kT.td[sbox(b0(w))] ^ rotl(kT.td[sbox(b1(w))], 8) ^ rotl(kT.td[sbox(b2(w))], 16) ^
           rotl(kT.td[sbox(b3(w))], 24);
}

bool expand_key(const unsigned char *key, unsigned len, AES_ALG_INFO *info) {
    if (key == nullptr || info == nullptr || len != kKeyLen) return false;
    uint32_t *w = info->RoundKey;
    for (int i = 0; i < 4; ++i) w[i] = load32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = 4; i < 4 * (kRounds + 1); ++i) {
        uint32_t t = w[i - 1];
        if (i % 4 == 0) {
            t = rotl(t, 24);  // RotWord on a little-endian column
            t = s_col(t, t, t, t, rcon);  // SubWord, then the round constant
            rcon = jyb::gf::xtime(rcon);
        }
        w[i] = w[i - 4] ^ t;
    }
    return true;
}

}  // namespace

extern "C" {

unsigned int AES_EncKeySchedule(unsigned char *UserKey, unsigned int UserKeyLen, AES_ALG_INFO *AlgInfo) {
    return expand_key(UserKey, UserKeyLen, AlgInfo) ? AES_SUCCESS : AES_ERR_FATAL;
}

// Equivalent inverse cipher: round keys in reverse order, the inner ones
// passed through InvMixColumns, so decryption has the same shape as encryption.
// OFB and CFB decrypt with the forward cipher, so for them (the mode is set
// before the key) the decryption schedule is the encryption one.
unsigned int AES_DecKeySchedule(unsigned char *UserKey, unsigned int UserKeyLen, AES_ALG_INFO *AlgInfo) {
    if (!expand_key(UserKey, UserKeyLen, AlgInfo)) return AES_ERR_FATAL;
    if (AlgInfo->ModeID == AES_OFB_MODE || AlgInfo->ModeID == AES_CFB_MODE) return AES_SUCCESS;
    uint32_t *w = AlgInfo->RoundKey;
    for (int i = 0, j = 4 * kRounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    for (int i = 4; i < 4 * kRounds; ++i) w[i] = inv_mix(w[i]);
    return AES_SUCCESS;
}

// The block functions are the hot path: the firmware is built for size (-Os),
// which would leave every round, column spread and word load a call of its own
// (about twice the instructions per byte on a Cortex-M4). Flattening inlines
// them into these two functions only.
__attribute__((flatten)) void AES_Encrypt(uint32_t *RoundKey, unsigned char *Data) {
    crypt_block<enc_round, enc_last>(RoundKey, Data);
}

__attribute__((flatten)) void AES_Decrypt(uint32_t *RoundKey, unsigned char *Data) {
    crypt_block<dec_round, dec_last>(RoundKey, Data);
}

}  // extern "C"
