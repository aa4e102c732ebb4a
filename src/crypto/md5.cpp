// MD5 (RFC 1321), one 64-byte block at a time, little-endian words.
#include "crypto/md5.h"

#include <string.h>

namespace jyb {
namespace {

// The step number i in block() indexes this table directly, so the order of the entries is part of
// the algorithm.
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The row is the round and the column is the step modulo 4: step 17 is in round 1, column 1, and
// rotates by 9.
constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Md5::reset() {
    s_[0] = 0x67452301;
    s_[1] = 0xefcdab89;
    s_[2] = 0x98badcfe;
    s_[3] = 0x10325476;
    total_ = 0;
    used_ = 0;
}

// Mixes 64 bytes into s_, which carries the result of all earlier blocks, so blocks must arrive in
// message order.
void Md5::block(const uint8_t *p) {
    uint32_t m[16];
    // Building words from single bytes works at any alignment and on any host byte order: 01 02 03
    // 04 gives 0x04030201.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
               static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    uint32_t a = s_[0], b = s_[1], c = s_[2], d = s_[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        const unsigned round = i / 16;
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // From here on g visits the 16 words in another order: i = 17 gives (85 + 1) % 16 = 6.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // Computed before the shuffle below, because it needs the old values of a, b, c and d.
        const uint32_t next = b + rotl(a + f + kK[i] + m[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    s_[0] += a;
    s_[1] += b;
    s_[2] += c;
    s_[3] += d;
}

void Md5::update(const uint8_t *data, size_t len) {
    if (data == nullptr) return;
    total_ += len;
    // Tops up a partial block first: with 60 bytes waiting and 10 arriving, 4 complete the block
    // and 6 end up in buf_.
    if (used_ > 0) {
        const size_t take = len < 64 - used_ ? len : 64 - used_;
        memcpy(buf_ + used_, data, take);
        used_ += take;
        data += take;
        len -= take;
        // Without this return the copy at the end would overwrite the start of the waiting bytes.
        if (used_ < 64) return;
        block(buf_);
        used_ = 0;
    }
    for (; len >= 64; data += 64, len -= 64) block(data);
    memcpy(buf_, data, len);
    // At most 63 bytes remain here, which leaves finish() room for its 0x80 byte.
    used_ = len;
}

void Md5::finish(uint8_t out[kDigestLen]) {
    const uint64_t bits = total_ * 8;
    buf_[used_++] = 0x80;
    // The length takes bytes 56 to 63. A 55-byte tail becomes 56 with the marker and fits; a
    // 56-byte tail becomes 57 and needs a second block.
    if (used_ > 56) {
        memset(buf_ + used_, 0, 64 - used_);
        block(buf_);
        used_ = 0;
    }
    memset(buf_ + used_, 0, 56 - used_);
    for (int i = 0; i < 8; ++i) buf_[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    block(buf_);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s_[i] >> (8 * j));
}

bool md5_text_matches(const uint8_t digest[Md5::kDigestLen], const char *text, size_t text_len) {
    if (digest == nullptr || text == nullptr || text_len != 2 * Md5::kDigestLen) return false;
    for (size_t i = 0; i < Md5::kDigestLen; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        // The sign tests come first, so a character that is not a hexadecimal digit ends the
        // comparison before the two values are combined.
        if (hi < 0 || lo < 0 || static_cast<uint8_t>(hi << 4 | lo) != digest[i]) return false;
    }
    return true;
}

}  // namespace jyb
