// AES-128 and Base64 on the Cortex-M4 with the published vectors (FIPS-197,
// NIST SP 800-38A, RFC 4648) and PKCS#7 ciphertexts made by OpenSSL on the host.
#include <string.h>

#include "crypto/internal/aes.h"
#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "m4_test.h"

namespace {

// Hex text to bytes; returns the byte count.
size_t unhex(const char *hex, uint8_t *out) {
    size_t n = 0;
    // Stops at the terminator or before a lone last digit, so the caller's buffer needs half as
    // many bytes as the text has digits.
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        // Setting bit 0x20 folds upper case to lower before the letter is mapped. For "2b" the
        // values 2 and 11 give 2 << 4 | 11 = 0x2B. Input is taken to be hex digits; nothing else
        // is detected.
        auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out[n++] = static_cast<uint8_t>(v(hex[0]) << 4 | v(hex[1]));
    }
    return n;
}

const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
// 128 hex digits, that is 64 bytes or four whole AES blocks, so CBC without padding can process
// it.
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kSpCbc[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
// The same with PKCS#7: one more block of sixteen 0x10 bytes (OpenSSL).
const char kSpCbcPadBlock[] = "8cb82807230e1321d3fae00d18cc2012";

// Works on the single-block functions, which transform the block in place. The decryption
// therefore starts from the ciphertext the encryption just left, and must bring back the
// plaintext.
M4_TEST(crypto, Fips197BlockVectors) {
    struct Case {
        const char *key, *plain, *cipher;
    } const cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    };
    for (const Case &c : cases) {
        M4_CASE(c.plain);
        uint8_t key[16], block[16], want[16], plain[16];
        unhex(c.key, key);
        unhex(c.plain, plain);
        unhex(c.cipher, want);
        AES_ALG_INFO info;
        memset(&info, 0, sizeof info);
        REQUIRE(CHECK_EQ(AES_SetAlgInfo(AES_ECB_MODE, AES_NO_PADDING, nullptr, &info), AES_SUCCESS));
        REQUIRE(CHECK_EQ(AES_EncKeySchedule(key, 16, &info), AES_SUCCESS));
        memcpy(block, plain, 16);
        AES_Encrypt(info.RoundKey, block);
        CHECK_MEM(block, want, 16);
        // Encryption and decryption share info.RoundKey, so the decryption schedule has to be
        // built after AES_Encrypt has used its own and before AES_Decrypt runs.
        REQUIRE(CHECK_EQ(AES_DecKeySchedule(key, 16, &info), AES_SUCCESS));
        AES_Decrypt(info.RoundKey, block);
        CHECK_MEM(block, plain, 16);
    }
    AES_ALG_INFO info;
    // 32 real bytes back both refused lengths. Only 16-byte keys are accepted by the calls here;
    // 24 and 32 must give AES_ERR_FATAL.
    uint8_t key[32] = {};
    CHECK_EQ(AES_EncKeySchedule(key, 24, &info), AES_ERR_FATAL);
    CHECK_EQ(AES_EncKeySchedule(key, 32, &info), AES_ERR_FATAL);
}

M4_TEST(crypto, Sp80038aCbcThroughTheModeLayer) {
    uint8_t key[16], iv[16], plain[64], want[64], out[96];
    unhex(kSpKey, key);
    unhex(kSpIv, iv);
    unhex(kSpPlain, plain);
    unhex(kSpCbc, want);
    // Fed in uneven pieces: the mode layer keeps what does not fill a block.
    const unsigned pieces[] = {5, 16, 27, 16};
    AES_ALG_INFO info;
    REQUIRE(CHECK_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, iv, &info), AES_SUCCESS));
    REQUIRE(CHECK_EQ(AES_EncKeySchedule(key, 16, &info), AES_SUCCESS));
    REQUIRE(CHECK_EQ(AES_EncInit(&info), AES_SUCCESS));
    // Input and output positions are kept apart because a call may hold bytes back and write less
    // than it was given.
    unsigned at = 0, written = 0;
    for (unsigned p : pieces) {
        unsigned n = 0;
        CHECK_EQ(AES_EncUpdate(&info, plain + at, p, out + written, &n), AES_SUCCESS);
        at += p;
        written += n;
    }
    unsigned n = 0;
    // Only the sum is checked, so the test does not depend on whether the last block comes out of
    // an update or of the final call.
    CHECK_EQ(AES_EncFinal(&info, out + written, &n), AES_SUCCESS);
    CHECK_EQ(written + n, 64u);
    CHECK_MEM(out, want, 64);

    uint8_t back[80];
    // Decryption has to begin from the original IV again, so the mode is set up anew before the
    // key schedule and AES_DecInit.
    REQUIRE(CHECK_EQ(AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, iv, &info), AES_SUCCESS));
    REQUIRE(CHECK_EQ(AES_DecKeySchedule(key, 16, &info), AES_SUCCESS));
    REQUIRE(CHECK_EQ(AES_DecInit(&info), AES_SUCCESS));
    CHECK_EQ(AES_DecUpdate(&info, want, 64, back, &n), AES_SUCCESS);
    unsigned m = 0;
    // Written behind the n bytes of the update, since either call may deliver the last block.
    CHECK_EQ(AES_DecFinal(&info, back + n, &m), AES_SUCCESS);
    CHECK_EQ(n + m, 64u);
    CHECK_MEM(back, plain, 64);
}

M4_TEST(crypto, OneShotCbcWithPkcs7) {
    uint8_t key[16], iv[16], plain[64], want[80], out[80];
    unhex(kSpKey, key);
    unhex(kSpIv, iv);
    unhex(kSpPlain, plain);
    unhex(kSpCbc, want);
    // The 64-byte text already fills its blocks, so PKCS#7 adds a complete padding block and the
    // expected output grows to 80 bytes.
    unhex(kSpCbcPadBlock, want + 64);
    int n = 0;
    REQUIRE(CHECK_EQ(AESEncode(reinterpret_cast<char *>(plain), 64, reinterpret_cast<char *>(out), &n,
                               reinterpret_cast<char *>(key), 16, reinterpret_cast<char *>(iv)),
                     0));
    CHECK_EQ(n, 80);
    CHECK_MEM(out, want, 80);

    char back[80];
    unsigned m = 0;
    CHECK_EQ(AESDecode(reinterpret_cast<char *>(out), 80, back, &m, reinterpret_cast<char *>(key), 16,
                       reinterpret_cast<char *>(iv)),
             0);
    CHECK_EQ(m, 64u);
    CHECK_MEM(back, plain, 64);

    // A flipped bit in the padding block is refused and leaves the output alone.
    out[79] ^= 0x80;
    // Marks that a successful call would overwrite: it would set m to 64 and back[0] to 0x6B, the
    // first plaintext byte. The refusal must leave 77 and 0x5A standing.
    memset(back, 0x5A, sizeof back);
    m = 77;
    CHECK_EQ(AESDecode(reinterpret_cast<char *>(out), 80, back, &m, reinterpret_cast<char *>(key), 16,
                       reinterpret_cast<char *>(iv)),
             -1);
    CHECK_EQ(m, 77u);
    CHECK_EQ(back[0], 0x5A);
}

M4_TEST(crypto, EveryLengthTo100RoundTrips) {
    uint8_t key[16], iv[16];
    unhex(kSpKey, key);
    unhex(kSpIv, iv);
    // 100 bytes pad to 112, the largest ciphertext of the loop. The decrypted side gets the same
    // room, enough for the padding bytes as well.
    static char plain[100], cipher[112], back[112];
    // 37 is odd, so the 100 bytes all differ modulo 256 and a swapped or repeated block cannot go
    // unnoticed.
    for (int i = 0; i < 100; ++i) plain[i] = static_cast<char>(i * 37 + 11);
    for (int len = 0; len <= 100; ++len) {
        M4_CASE_N("length", len);
        int n = 0;
        REQUIRE(CHECK_EQ(AESEncode(plain, len, cipher, &n, reinterpret_cast<char *>(key), 16,
                                   reinterpret_cast<char *>(iv)),
                         0));
        // Padding is at least one byte: lengths 0 and 15 give 16, 16 gives 32 and 100 gives 112.
        CHECK_EQ(n, (len / 16 + 1) * 16);
        unsigned m = 0;
        REQUIRE(CHECK_EQ(AESDecode(cipher, static_cast<unsigned>(n), back, &m, reinterpret_cast<char *>(key), 16,
                                   reinterpret_cast<char *>(iv)),
                         0));
        CHECK_EQ(m, static_cast<unsigned>(len));
        CHECK_MEM(back, plain, static_cast<size_t>(len));
    }
}

// The last two rows reach the end of the alphabet: 0xFB 0xFF splits into 62, 63 and 60, which are
// '+', '/' and '8'.
M4_TEST(crypto, Base64Rfc4648Vectors) {
    struct Case {
        const char *plain, *text;
    } const cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF", "/w=="},
        {"\xFB\xFF", "+/8="},
    };
    for (const Case &c : cases) {
        M4_CASE(c.text);
        unsigned char enc[16], dec[16], in[16];
        const unsigned len = static_cast<unsigned>(strlen(c.plain));
        memcpy(in, c.plain, len);
        // 999 proves that the count is set and not added to, even for the empty text, where it
        // must become 0.
        unsigned n = 999;
        base64_encode(in, len, enc, &n);
        CHECK_TEXT(enc, n, c.text);
        // The encoder writes a terminator that its count leaves out, so an output buffer needs one
        // byte more than the text.
        CHECK_EQ(enc[n], 0);
        // This copy has no terminator, so the decoder has to go by the length it is given.
        unsigned char text[16];
        const unsigned tlen = static_cast<unsigned>(strlen(c.text));
        memcpy(text, c.text, tlen);
        n = 999;
        base64_decode(text, tlen, dec, &n);
        CHECK_EQ(n, len);
        CHECK_MEM(dec, in, len);
    }
}

M4_TEST(crypto, Base64OfEveryByteValueRoundTrips) {
    // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters: 344,
    // plus the terminator.
    static unsigned char bytes[256], text[4 * 86 + 1], back[3 * 86 + 3];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(255 - i);
    unsigned n = 0, m = 0;
    base64_encode(bytes, 256, text, &n);
    CHECK_EQ(n, 344u);
    base64_decode(text, n, back, &m);
    CHECK_EQ(m, 256u);
    CHECK_MEM(back, bytes, 256);
}

M4_TEST(crypto, CloudEnvelopeMatchesOpenSsl) {
    // {"code":1003,"data":"abc"} under the SP 800-38A key and IV, quoted Base64.
    const char plain[] = "{\"code\":1003,\"data\":\"abc\"}";
    const char want[] = "\"ZcTsLaL16jMdvt9njCW5lVIc4ktPUVNiGQZx3SG7dQg=\"";
    uint8_t key[16], iv[16];
    unhex(kSpKey, key);
    unhex(kSpIv, iv);
    unsigned char buf[64];
    // The terminator is left out, so 26 bytes go in. Padding makes them 32, Base64 44 and the
    // quotes 46, all written back into buf, which must have room for that growth.
    memcpy(buf, plain, sizeof plain - 1);
    unsigned len = sizeof plain - 1;
    AESEncode_base64(buf, &len, key, 16, iv);
    CHECK_TEXT(buf, len, want);

    // Back: the bare text (without quotes) decrypts in place.
    unsigned char text[64];
    // Drops both quotes: 44 characters, copied from behind the opening one. The length goes in as
    // the text's and comes back as the plaintext's 26.
    unsigned tlen = static_cast<unsigned>(strlen(want) - 2);
    memcpy(text, want + 1, tlen);
    AESDecode_base64(text, &tlen, key, 16, iv);
    CHECK_TEXT(text, tlen, plain);
}

}  // namespace
