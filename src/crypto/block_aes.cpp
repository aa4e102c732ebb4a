// BlockAes: AES-128 done the textbook way on a 16-byte state (column-major, as
// in FIPS-197), small in code and in RAM. The power and logarithm tables are
// needed only to build the S-box, so their two blocks are reused for the
// expanded key and the inverse S-box: 768 bytes in all.
#include "crypto/internal/block_aes.h"

#include "crypto/internal/gf256.h"

namespace jyb::block_aes {
namespace {

constexpr int kRounds = 10;
constexpr int kBlock = 16;
constexpr int kKeyBytes = 16;
constexpr int kExpandedBytes = kBlock * (kRounds + 1);  // 176

uint8_t g_block1[256];
uint8_t g_block2[256];
uint8_t g_block3[256];
uint8_t *powTbl = g_block1;
uint8_t *logTbl = g_block2;
uint8_t *sBox = g_block3;
uint8_t *sBoxInv = g_block2;
uint8_t *expandedKey = g_block1;

void CopyBytes(uint8_t *to, const uint8_t *from, int count) {
    for (int i = 0; i < count; ++i) to[i] = from[i];
}

void XORBytes(uint8_t *bytes1, const uint8_t *bytes2, int count) {
    for (int i = 0; i < count; ++i) bytes1[i] ^= bytes2[i];
}

// Rotates a 4-byte row one byte to the left.
void CycleLeft(uint8_t *row) {
    const uint8_t t = row[0];
    row[0] = row[1];
    row[1] = row[2];
    row[2] = row[3];
    row[3] = t;
}

uint8_t Multiply(uint8_t num, uint8_t factor) { return gf::mul(num, factor); }

// Product of a matrix row and a state column, both 4 bytes.
uint8_t DotProduct(const uint8_t *vector1, const uint8_t *vector2) {
    uint8_t r = 0;
    for (int i = 0; i < 4; ++i) r ^= Multiply(vector1[i], vector2[i]);
    return r;
}

void CalcPowLog(uint8_t *pw, uint8_t *lg) { gf::pow_log(pw, lg); }
void CalcSBox(uint8_t *s) { gf::sbox(powTbl, logTbl, s); }
void CalcSBoxInv(const uint8_t *s, uint8_t *si) { gf::sbox_inv(s, si); }

void KeyExpansion(const uint8_t *key, uint8_t *expanded) {
    CopyBytes(expanded, key, kKeyBytes);
    uint8_t rcon = 1;
    for (int i = kKeyBytes; i < kExpandedBytes; i += 4) {
        uint8_t t[4];
        CopyBytes(t, expanded + i - 4, 4);
        if (i % kKeyBytes == 0) {
            CycleLeft(t);
            for (uint8_t &b : t) b = sBox[b];
            t[0] ^= rcon;
            rcon = gf::xtime(rcon);
        }
        for (int k = 0; k < 4; ++k) expanded[i + k] = static_cast<uint8_t>(expanded[i - kKeyBytes + k] ^ t[k]);
    }
}

void SubBytes(uint8_t *bytes, int count) {
    for (int i = 0; i < count; ++i) bytes[i] = sBox[bytes[i]];
}

// Inverse S-box and the round key in one pass.
void InvSubBytesAndXOR(uint8_t *bytes, const uint8_t *key, int count) {
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(sBoxInv[bytes[i]] ^ key[i]);
}

// Row r of the column-major state is bytes r, r+4, r+8, r+12.
void ShiftRows(uint8_t *state) {
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4] = {state[r], state[r + 4], state[r + 8], state[r + 12]};
        for (int n = 0; n < r; ++n) CycleLeft(row);
        for (int c = 0; c < 4; ++c) state[r + 4 * c] = row[c];
    }
}

void InvShiftRows(uint8_t *state) {
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4] = {state[r], state[r + 4], state[r + 8], state[r + 12]};
        for (int n = 0; n < 4 - r; ++n) CycleLeft(row);
        for (int c = 0; c < 4; ++c) state[r + 4 * c] = row[c];
    }
}

// Multiplies a column by the circulant matrix whose first row is `m`.
void MixWith(uint8_t *column, uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3) {
    uint8_t row[4] = {m0, m1, m2, m3};
    uint8_t out[4];
    for (int i = 0; i < 4; ++i) {
        out[i] = DotProduct(row, column);
        const uint8_t t = row[3];  // next row: the matrix row rotated right
        row[3] = row[2];
        row[2] = row[1];
        row[1] = row[0];
        row[0] = t;
    }
    CopyBytes(column, out, 4);
}

void MixColumn(uint8_t *column) { MixWith(column, 2, 3, 1, 1); }
void InvMixColumn(uint8_t *column) { MixWith(column, 14, 11, 13, 9); }

void MixColumns(uint8_t *state) {
    for (int c = 0; c < 4; ++c) MixColumn(state + 4 * c);
}

void InvMixColumns(uint8_t *state) {
    for (int c = 0; c < 4; ++c) InvMixColumn(state + 4 * c);
}

void Cipher(uint8_t *block) {
    const uint8_t *rk = expandedKey;
    XORBytes(block, rk, kBlock);
    for (int round = 1; round <= kRounds; ++round) {
        rk += kBlock;
        SubBytes(block, kBlock);
        ShiftRows(block);
        if (round != kRounds) MixColumns(block);
        XORBytes(block, rk, kBlock);
    }
}

void InvCipher(uint8_t *block) {
    const uint8_t *rk = expandedKey + kBlock * kRounds;
    XORBytes(block, rk, kBlock);
    for (int round = kRounds - 1; round >= 0; --round) {
        rk -= kBlock;
        InvShiftRows(block);
        InvSubBytesAndXOR(block, rk, kBlock);
        if (round != 0) InvMixColumns(block);
    }
}

}  // namespace
}  // namespace jyb::block_aes

using namespace jyb::block_aes;

extern "C" {

void aesInitializeKey(uint8_t *kek) {
    if (kek == nullptr) return;
    CalcPowLog(powTbl, logTbl);
    CalcSBox(sBox);
    KeyExpansion(kek, expandedKey);  // the power table is no longer needed
    CalcSBoxInv(sBox, sBoxInv);      // nor the logarithm table
}

void aesEncrypt(uint8_t *buffer, uint8_t *chainBlock) {
    CopyBytes(buffer, chainBlock, kBlock);
    Cipher(buffer);
}

void aesDecrypt(uint8_t *buffer, uint8_t *chainBlock) {
    CopyBytes(buffer, chainBlock, kBlock);
    InvCipher(buffer);
}

// The block count is a full 32-bit number: a long buffer is processed whole
// instead of its count wrapping.
void aesEncryptBlocks(uint8_t *src, uint8_t *des, uint32_t len) {
    if (src == nullptr || des == nullptr) return;
    uint8_t tmp[kBlock];
    uint32_t off = 0;
    for (; len - off >= kBlock; off += kBlock) {
        aesEncrypt(tmp, src + off);
        CopyBytes(des + off, tmp, kBlock);
    }
    if (off < len) {
        uint8_t last[kBlock] = {};
        CopyBytes(last, src + off, static_cast<int>(len - off));
        aesEncrypt(tmp, last);
        CopyBytes(des + off, tmp, kBlock);
    }
}

void aesDecryptBlocks(uint8_t *src, uint8_t *des, uint32_t len) {
    if (src == nullptr || des == nullptr) return;
    uint8_t tmp[kBlock];
    for (uint32_t off = 0; len - off >= kBlock; off += kBlock) {
        aesDecrypt(tmp, src + off);
        CopyBytes(des + off, tmp, kBlock);
    }
}

}  // extern "C"
