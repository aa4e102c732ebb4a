// The MD5 digest against OpenSSL's, and the comparison with an announced text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/md5.h"

namespace {

std::vector<uint8_t> reference(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out(16);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 7);
    return v;
}

}  // namespace

TEST(Md5, MatchesReferenceAtEveryPaddingBoundary) {
    // Lengths around the 56-byte length field and the 64-byte block, fed whole
    // and in uneven pieces.
    for (size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
        const std::vector<uint8_t> data = bytes(n);
        const std::vector<uint8_t> want = reference(data);
        for (size_t piece : {n + 1, size_t{1}, size_t{13}, size_t{64}}) {
            jyb::Md5 md5;
            for (size_t at = 0; at < n; at += piece) md5.update(data.data() + at, std::min(piece, n - at));
            std::vector<uint8_t> got(16);
            md5.finish(got.data());
            EXPECT_EQ(got, want) << "length " << n << " pieces of " << piece;
        }
    }
}

TEST(Md5, KnownDigestText) {
    const std::string abc = "abc";
    jyb::Md5 md5;
    md5.update(reinterpret_cast<const uint8_t *>(abc.data()), abc.size());
    uint8_t d[16];
    md5.finish(d);
    struct Case {
        const char *text;
        bool match;
    } cases[] = {
        {"900150983cd24fb0d6963f7d28e17f72", true},
        {"900150983CD24FB0D6963F7D28E17F72", true},
        {"900150983cd24fb0d6963f7d28e17f73", false},   // last digit differs
        {"900150983cd24fb0d6963f7d28e17f7", false},    // one digit short
        {"900150983cd24fb0d6963f7d28e17f720", false},  // one digit more
        {"900150983cd24fb0d6963f7d28e17fg2", false},   // not hexadecimal
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jyb::md5_text_matches(d, c.text, std::string(c.text).size()), c.match) << c.text;
    EXPECT_FALSE(jyb::md5_text_matches(d, nullptr, 32));
}
