// The mode layer: NIST SP 800-38A vectors, streaming against one-shot and
// OpenSSL, padding, and every status code.
#include <gtest/gtest.h>
#include <string.h>

#include "crypto/internal/aes.h"
#include "crypto_ref.h"

using namespace crypto_test;

namespace {

// Drives the AES-128 mode layer through its call order: AES_SetAlgInfo, a key schedule for the
// direction, an Init, the Updates, then a Final. The helper run does this for a whole message, in
// one piece or in chunks, and its output is compared with fixed vectors, with OpenSSL and with the
// decrypted result. The AES_ALG_INFO context carries mode, padding type, IV, round keys and
// buffered bytes between the calls. The hold-back and status tests call the steps directly,
// because they check counts and state between them.
const char *kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char *kIv = "000102030405060708090a0b0c0d0e0f";
const char *kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Each cipher is the hex result for kPlain under kKey, with kIv except in ECB. The ECB entry must
// stay first, since DecryptUpdateHoldsBackTheLastBlock reads it as kSp80038a[0].
struct ModeVector {
    unsigned mode;
    const char *cipher;
};

// SP 800-38A F.1.1, F.2.1, F.4.1, F.3.13 (AES-128 ECB, CBC, OFB, CFB128).
const ModeVector kSp80038a[] = {
    {AES_ECB_MODE,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {AES_CBC_MODE,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {AES_OFB_MODE,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {AES_CFB_MODE,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
};

const EVP_CIPHER *ossl_cipher(unsigned mode) {
    switch (mode) {
    case AES_ECB_MODE: return EVP_aes_128_ecb();
    case AES_CBC_MODE: return EVP_aes_128_cbc();
    case AES_OFB_MODE: return EVP_aes_128_ofb();
    default: return EVP_aes_128_cfb128();
    }
}

// Runs a whole operation through the mode layer, feeding the input in the
// given chunk sizes (the last chunk takes what is left). Returns the status
// of the first step that fails.
unsigned run(bool enc, unsigned mode, unsigned pad, const Bytes &key, Bytes iv, const Bytes &in, Bytes &out,
             const std::vector<size_t> &chunks = {}) {
    AES_ALG_INFO info;
    // Start from junk rather than zeros, so that a field the setup calls leave unset can show up
    // as a wrong result.
    memset(&info, 0x5A, sizeof info);
    unsigned st = AES_SetAlgInfo(mode, pad, iv.empty() ? nullptr : iv.data(), &info);
    if (st) return st;
    st = enc ? AES_EncKeySchedule(const_cast<uint8_t *>(key.data()), 16, &info)
             : AES_DecKeySchedule(const_cast<uint8_t *>(key.data()), 16, &info);
    if (st) return st;
    st = enc ? AES_EncInit(&info) : AES_DecInit(&info);
    if (st) return st;
    // Padding adds up to 16 bytes, so 32 spare bytes leave room; the vector is cut to the real
    // length only at the end.
    out.assign(in.size() + 32, 0);
    size_t pos = 0, done = 0, c = 0;
    Bytes copy = in;  // a private input buffer, so that asan sees any overread
    // The c == 0 test lets an empty input still go through one Update of zero bytes.
    while (pos < in.size() || c == 0) {
        // Chunk sizes are clamped to what is left, and when the list runs out the rest goes in one
        // piece: 32 bytes with chunks 8 and 15 are fed as 8, 15 and 9.
        size_t n = c < chunks.size() ? std::min(chunks[c], in.size() - pos) : in.size() - pos;
        ++c;
        Bytes piece(copy.begin() + static_cast<long>(pos), copy.begin() + static_cast<long>(pos + n));
        // 0xDEAD leaves a remainder of 13 when divided by 16, so an Update that returns success
        // without setting got fails the check below.
        unsigned got = 0xDEAD;
        st = enc ? AES_EncUpdate(&info, piece.data(), static_cast<unsigned>(n), out.data() + done, &got)
                 : AES_DecUpdate(&info, piece.data(), static_cast<unsigned>(n), out.data() + done, &got);
        if (st) return st;
        EXPECT_EQ(got % 16, 0u);
        done += got;
        pos += n;
        if (pos >= in.size()) break;
    }
    unsigned got = 0xDEAD;
    st = enc ? AES_EncFinal(&info, out.data() + done, &got) : AES_DecFinal(&info, out.data() + done, &got);
    if (st) return st;
    out.resize(done + got);
    return AES_SUCCESS;
}

TEST(AesModes, Sp80038aVectorsBothWays) {
    const Bytes key = hex(kKey), iv = hex(kIv), plain = hex(kPlain);
    for (const auto &v : kSp80038a) {
        Bytes out, back;
        const Bytes iv_used = v.mode == AES_ECB_MODE ? Bytes{} : iv;
        ASSERT_EQ(run(true, v.mode, AES_NO_PADDING, key, iv_used, plain, out), AES_SUCCESS) << v.mode;
        EXPECT_EQ(out, hex(v.cipher)) << "mode " << v.mode;
        ASSERT_EQ(run(false, v.mode, AES_NO_PADDING, key, iv_used, out, back), AES_SUCCESS) << v.mode;
        EXPECT_EQ(back, plain) << "mode " << v.mode;
    }
}

// OFB and CFB end on a partial block: compare odd lengths with OpenSSL.
TEST(AesModes, StreamModesPartialTailMatchOpenSsl) {
    std::mt19937 rng(21);
    for (unsigned mode : {AES_OFB_MODE, AES_CFB_MODE}) {
        // 1 and 15 stay below a block, 17 and 33 go one byte past a boundary, and 100 is six
        // blocks and 4 bytes. run expects a multiple of 16 from each Update, so the tail must come
        // from Final.
        for (size_t len : {1u, 15u, 17u, 33u, 100u}) {
            Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), data = random_bytes(rng, len), ref, out,
                  back;
            ASSERT_TRUE(ossl(ossl_cipher(mode), true, false, key, iv.data(), data, ref));
            ASSERT_EQ(run(true, mode, AES_NO_PADDING, key, iv, data, out), AES_SUCCESS);
            EXPECT_EQ(out, ref) << mode << "/" << len;
            ASSERT_EQ(run(false, mode, AES_NO_PADDING, key, iv, out, back), AES_SUCCESS);
            EXPECT_EQ(back, data) << mode << "/" << len;
        }
    }
}

TEST(AesModes, RandomChunkStreamingEqualsOneShot) {
    std::mt19937 rng(42);
    for (int round = 0; round < 60; ++round) {
        // Gives 1 to 4, which relies on the mode constants being numbered without gaps from ECB to
        // CFB.
        const unsigned mode = 1 + rng() % 4;
        const unsigned pad = (mode <= AES_CBC_MODE && rng() % 2) ? AES_PKCS_PADDING : AES_NO_PADDING;
        size_t len = rng() % 300;
        // Without padding, ECB and CBC accept only whole blocks, so 299 becomes 288.
        if (pad == AES_NO_PADDING && mode <= AES_CBC_MODE) len -= len % 16;
        Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), data = random_bytes(rng, len);
        std::vector<size_t> chunks;
        for (size_t sum = 0; sum < len;) {
            chunks.push_back(rng() % 40);  // zero-length updates included
            sum += chunks.back();
        }
        Bytes whole, pieces, ref, back_whole, back_pieces;
        ASSERT_EQ(run(true, mode, pad, key, iv, data, whole), AES_SUCCESS);
        ASSERT_EQ(run(true, mode, pad, key, iv, data, pieces, chunks), AES_SUCCESS);
        ASSERT_EQ(pieces, whole) << "mode " << mode << " len " << len;
        ASSERT_TRUE(ossl(ossl_cipher(mode), true, pad == AES_PKCS_PADDING, key,
                         mode == AES_ECB_MODE ? nullptr : iv.data(), data, ref));
        ASSERT_EQ(whole, ref) << "mode " << mode << " len " << len;
        ASSERT_EQ(run(false, mode, pad, key, iv, whole, back_whole), AES_SUCCESS);
        // The same chunks are used on the ciphertext, which padding can make up to 16 bytes
        // longer; run feeds any excess as one last piece.
        ASSERT_EQ(run(false, mode, pad, key, iv, whole, back_pieces, chunks), AES_SUCCESS);
        ASSERT_EQ(back_whole, data);
        ASSERT_EQ(back_pieces, data);
    }
}

TEST(AesModes, NullIvIsAllZero) {
    AES_ALG_INFO info;
    // Fill with 0x77 so that a zero IV can only come from AES_SetAlgInfo writing it.
    memset(&info, 0x77, sizeof info);
    ASSERT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_PKCS_PADDING, nullptr, &info), AES_SUCCESS);
    EXPECT_EQ(Bytes(info.IV, info.IV + 16), Bytes(16, 0));
    std::mt19937 rng(1);
    Bytes key = random_bytes(rng, 16), data = random_bytes(rng, 40), zero(16, 0), a, b;
    ASSERT_EQ(run(true, AES_CBC_MODE, AES_PKCS_PADDING, key, {}, data, a), AES_SUCCESS);
    ASSERT_EQ(run(true, AES_CBC_MODE, AES_PKCS_PADDING, key, zero, data, b), AES_SUCCESS);
    EXPECT_EQ(a, b);
}

TEST(AesModes, DecryptUpdateHoldsBackTheLastBlock) {
    Bytes key = hex(kKey), cipher = hex(kSp80038a[0].cipher), out(64);
    AES_ALG_INFO info;
    ASSERT_EQ(AES_SetAlgInfo(AES_ECB_MODE, AES_NO_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_DecKeySchedule(key.data(), 16, &info), AES_SUCCESS);
    ASSERT_EQ(AES_DecInit(&info), AES_SUCCESS);
    unsigned got = 99;
    // The layer keeps a full block back, even without padding, as it may be the last one, whose
    // padding Final has to check.
    ASSERT_EQ(AES_DecUpdate(&info, cipher.data(), 16, out.data(), &got), AES_SUCCESS);
    EXPECT_EQ(got, 0u);  // 16 bytes: below the decryption threshold of 17
    // 16 held bytes and 48 new ones make 64: three blocks come out and the fourth stays buffered
    // for Final.
    ASSERT_EQ(AES_DecUpdate(&info, cipher.data() + 16, 48, out.data(), &got), AES_SUCCESS);
    EXPECT_EQ(got, 48u);
    EXPECT_EQ(info.BufLen, 16u);
    ASSERT_EQ(AES_DecFinal(&info, out.data() + 48, &got), AES_SUCCESS);
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(out, hex(kPlain));
}

TEST(AesPadding, SetAndCheck) {
    uint8_t b[16];
    for (unsigned r = 0; r < 16; ++r) {
        memset(b, 0xEE, sizeof b);
        // r counts the bytes already in the block. With r = 13, three bytes of value 3 are added
        // and 3 is returned; with r = 0 the whole block becomes padding, 16 times the value 16.
        ASSERT_EQ(PaddSet(b, r, 16, AES_PKCS_PADDING), 16 - r);
        for (unsigned i = r; i < 16; ++i) ASSERT_EQ(b[i], 16 - r);
        EXPECT_EQ(b[0], r == 0 ? 16 : 0xEE);
        EXPECT_EQ(PaddCheck(b, 16, AES_PKCS_PADDING), 16 - r);
    }
    EXPECT_EQ(PaddSet(b, 0, 16, AES_NO_PADDING), 0u);
    // Five bytes without padding do not fill a block, which is a length error, while an unknown
    // type or a block with no room left is fatal.
    EXPECT_EQ(PaddSet(b, 5, 16, AES_NO_PADDING), AES_ERR_DATA_LEN);
    EXPECT_EQ(PaddSet(b, 0, 16, 3), AES_ERR_FATAL);
    EXPECT_EQ(PaddSet(b, 16, 16, AES_PKCS_PADDING), AES_ERR_FATAL);
    EXPECT_EQ(PaddCheck(b, 16, AES_NO_PADDING), 0u);
    EXPECT_EQ(PaddCheck(b, 16, 0), AES_ERR_FATAL);

    struct Bad {
        uint8_t last, other;
    };
    // Lengths 0, 17 and 255 lie outside 1 to 16. The last case claims a valid 4, but the bytes
    // before it hold 3, so PaddCheck must look at more than the last byte.
    for (Bad bad : {Bad{0, 0}, Bad{17, 17}, Bad{0xFF, 0xFF}, Bad{4, 3}}) {
        memset(b, bad.other, sizeof b);
        b[15] = bad.last;
        EXPECT_EQ(PaddCheck(b, 16, AES_PKCS_PADDING), AES_ERR_PAD_CHECK) << int(bad.last);
    }
}

// Every status of the mode layer, each reached through the public calls.
TEST(AesModes, StatusCodes) {
    uint8_t key[16] = {1}, in[64] = {}, out[64];
    AES_ALG_INFO info;
    unsigned got = 0;

    EXPECT_EQ(AES_SetAlgInfo(5, AES_NO_PADDING, nullptr, &info), AES_ERR_FATAL);
    EXPECT_EQ(AES_SetAlgInfo(AES_CBC_MODE, 3, nullptr, &info), AES_ERR_FATAL);
    EXPECT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, nullptr, nullptr), AES_ERR_FATAL);

    // Unknown mode written straight into a context.
    ASSERT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_EncKeySchedule(key, 16, &info), AES_SUCCESS);
    ASSERT_EQ(AES_EncInit(&info), AES_SUCCESS);
    // Set after AES_SetAlgInfo, which refuses unknown modes itself, so that the later calls have
    // to catch the bad mode on their own.
    info.ModeID = 9;
    EXPECT_EQ(AES_EncUpdate(&info, in, 32, out, &got), AES_ERR_FATAL);
    EXPECT_EQ(AES_DecUpdate(&info, in, 32, out, &got), AES_ERR_FATAL);
    EXPECT_EQ(AES_EncFinal(&info, out, &got), AES_ERR_FATAL);
    EXPECT_EQ(AES_DecFinal(&info, out, &got), AES_ERR_FATAL);

    // Unknown padding type written straight into a context.
    info.ModeID = AES_ECB_MODE;
    info.PadType = 7;
    EXPECT_EQ(AES_EncFinal(&info, out, &got), AES_ERR_FATAL);

    // Same input and output buffer, once a block is due.
    for (unsigned mode = AES_ECB_MODE; mode <= AES_CFB_MODE; ++mode) {
        ASSERT_EQ(AES_SetAlgInfo(mode, AES_NO_PADDING, nullptr, &info), AES_SUCCESS);
        ASSERT_EQ(AES_EncInit(&info), AES_SUCCESS);
        EXPECT_EQ(AES_EncUpdate(&info, in, 8, in, &got), AES_SUCCESS);  // only buffered
        // These 8 bytes complete the first block, so output is now due and the shared buffer is
        // refused.
        EXPECT_EQ(AES_EncUpdate(&info, in, 8, in, &got), AES_ERR_FATAL) << mode;
        ASSERT_EQ(AES_DecInit(&info), AES_SUCCESS);
        EXPECT_EQ(AES_DecUpdate(&info, in, 32, in, &got), AES_ERR_FATAL) << mode;
    }

    // No padding and a length that is not a multiple of 16.
    ASSERT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_EncInit(&info), AES_SUCCESS);
    ASSERT_EQ(AES_EncUpdate(&info, in, 20, out, &got), AES_SUCCESS);
    EXPECT_EQ(AES_EncFinal(&info, out + 16, &got), AES_ERR_DATA_LEN);

    // Final decryption with a partial block buffered: the length still reads 16.
    ASSERT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_PKCS_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_DecKeySchedule(key, 16, &info), AES_SUCCESS);
    ASSERT_EQ(AES_DecInit(&info), AES_SUCCESS);
    // 20 bytes reach the threshold of 17: one block is written and 4 bytes remain, too few for a
    // final block.
    ASSERT_EQ(AES_DecUpdate(&info, in, 20, out, &got), AES_SUCCESS);
    // Cleared so that the 16 read below must come from AES_DecFinal, not from the Update before
    // it.
    got = 0;
    EXPECT_EQ(AES_DecFinal(&info, out + 16, &got), AES_ERR_CIPHER_LEN);
    EXPECT_EQ(got, 16u);

    // A last block whose padding is wrong: nothing is written.
    ASSERT_EQ(AES_SetAlgInfo(AES_ECB_MODE, AES_PKCS_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_EncKeySchedule(key, 16, &info), AES_SUCCESS);
    uint8_t block[16];
    memset(block, 0, sizeof block);  // last byte 0: never valid padding
    AES_Encrypt(info.RoundKey, block);
    // Replaces the encryption round keys in the same context, so it has to come after AES_Encrypt,
    // which reads them.
    ASSERT_EQ(AES_DecKeySchedule(key, 16, &info), AES_SUCCESS);
    ASSERT_EQ(AES_DecInit(&info), AES_SUCCESS);
    ASSERT_EQ(AES_DecUpdate(&info, block, 16, out, &got), AES_SUCCESS);
    memset(out, 0xCC, sizeof out);
    got = 0;
    EXPECT_EQ(AES_DecFinal(&info, out, &got), AES_ERR_PAD_CHECK);
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(out[0], 0xCC);

    // Bad arguments.
    EXPECT_EQ(AES_EncInit(nullptr), AES_ERR_FATAL);
    EXPECT_EQ(AES_EncUpdate(nullptr, in, 16, out, &got), AES_ERR_FATAL);
    // Set up a valid context again, so that the null count pointer is the only bad argument in the
    // next Update.
    ASSERT_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_PKCS_PADDING, nullptr, &info), AES_SUCCESS);
    ASSERT_EQ(AES_EncInit(&info), AES_SUCCESS);
    EXPECT_EQ(AES_EncUpdate(&info, in, 16, out, nullptr), AES_ERR_FATAL);
    info.BufLen = 40;  // a corrupted context must not make the layer copy past Buffer
    EXPECT_EQ(AES_EncUpdate(&info, in, 1, out, &got), AES_ERR_FATAL);
    EXPECT_EQ(AES_EncFinal(&info, out, &got), AES_ERR_FATAL);
}

}  // namespace
