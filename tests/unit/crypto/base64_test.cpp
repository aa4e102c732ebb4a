// Base64 codec: RFC 4648 vectors, OpenSSL as reference, lenient decoding.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "crypto/base64.h"
#include "crypto_ref.h"

using namespace crypto_test;

namespace {

// Checks the Base64 codec through two helpers that wrap its pointer calls as strings. Both size
// the output buffer, fill it with 0x7F and check that a zero byte follows the reported length,
// which does not count it. The tests compare both directions with fixed texts and OpenSSL, then
// pin down how malformed text is decoded, the size estimate and the two lookup tables.
std::string encode(const std::string &in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\x7F');  // text and terminator, nothing more
    unsigned n = 999;
    base64_encode(reinterpret_cast<unsigned char *>(const_cast<char *>(in.data())), static_cast<unsigned>(in.size()),
                  reinterpret_cast<unsigned char *>(out.data()), &n);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

std::string decode(const std::string &in) {
    std::string copy = in;
    // Three bytes for each whole group, then up to two from a partial group and the terminator: 7
    // characters give 3 + 3 = 6, enough for 5 bytes and the zero.
    std::string out(3 * (in.size() / 4) + 3, '\x7F');
    unsigned n = 999;
    base64_decode(reinterpret_cast<unsigned char *>(copy.data()), static_cast<unsigned>(copy.size()),
                  reinterpret_cast<unsigned char *>(out.data()), &n);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char *, const char *> v[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"\xFF", "/w=="}, {"\xFB\xFF", "+/8="},
    };
    for (auto [plain, text] : v) {
        EXPECT_EQ(encode(plain), text) << plain;
        EXPECT_EQ(decode(text), plain) << text;
    }
}

TEST(Base64, MatchesOpenSslForRandomData) {
    std::mt19937 rng(99);
    for (size_t len = 0; len < 300; ++len) {
        Bytes b = random_bytes(rng, len);
        const std::string s(b.begin(), b.end()), ref = ossl_base64(b);
        ASSERT_EQ(encode(s), ref) << len;
        ASSERT_EQ(decode(ref), s) << len;
    }
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char *in;
        std::string out;
    };
    // In "AB!#" the last output byte is 0xC0 + 0xFF = 0x1BF, cut to 0xBF, where "|" would give
    // 0xFF.
    const Case cases[] = {
        {"YWJjZA==garbage", "abcd"},      // stops at the first "="
        {"YW=Jj", "a"},                   // even in the middle of a group
        {"YWJjZ", "abc"},                 // a single leftover character gives nothing
        {"YWJjZA", "abcd"},               // no padding needed
        {"YWJjZGU", "abcde"},
        {"=YWJj", ""},
        // Bytes outside the alphabet are not skipped: they enter the formulas
        // as 0xFF, with truncation to 8 bits (and "+" rather than "|").
        {"YW J", std::string{'a', 'o', '\xC9'}},
        {"Y\nJj", std::string{'c', '\xF2', '\x63'}},
        {"AB!#", std::string{'\x00', '\x1F', '\xBF'}},
    };
    for (const auto &k : cases) EXPECT_EQ(decode(k.in), k.out) << k.in;
}

TEST(Base64, DecodeHonoursTheGivenLength) {
    std::string text = "YWJjZGVm";  // "abcdef"
    std::string out(16, '\x7F');
    unsigned n = 0;
    // Only the first group may be decoded; the zero must follow at index 3 although more text is
    // waiting.
    base64_decode(reinterpret_cast<unsigned char *>(text.data()), 4, reinterpret_cast<unsigned char *>(out.data()), &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out.substr(0, 4), std::string("abc\0", 4));
}

TEST(Base64, RequiredLen) {
    // The expected sizes are exact but larger than needed: 48 bytes make 64 characters and a
    // terminator, 65 in all, and 69 is wanted.
    const std::pair<int, int> v[] = {{0, 5}, {1, 6}, {3, 9}, {16, 26}, {48, 69}, {54, 78}, {1400, 1896}};
    for (auto [len, want] : v) EXPECT_EQ(Base64_required_len(len), want) << len;
    // Always room for the text and its terminator.
    for (int len = 0; len < 3000; ++len) ASSERT_GE(Base64_required_len(len), 4 * ((len + 2) / 3) + 1) << len;
}

TEST(Base64, Tables) {
    // Reads the table as a C string, so a zero byte must follow its 64 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(encodeCharacterTable)),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    int valid = 0;
    for (int i = 0; i < 256; ++i) {
        if (decodeCharacterTable[i] != 0xFF) {
            ++valid;
            // Two characters cannot share a value, as each must map back to itself; 64 hits
            // therefore cover the whole alphabet.
            EXPECT_EQ(encodeCharacterTable[decodeCharacterTable[i]], i);
        }
    }
    EXPECT_EQ(valid, 64);
}

}  // namespace
