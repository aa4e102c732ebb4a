// The peers' OpenSSL wrappers against published vectors and their refusals.
#include "peer_crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

using namespace jyb_peer;

namespace {
// Checks the Base64, AES-128-CBC, hex, MD5 and random-text helpers against known answers, and that
// malformed input yields no value instead of a partial one. unhex turns the hex constants of the
// AES test into raw bytes through hex_decode, itself under test here, so a fault there would also
// show up as an AES failure.
std::string unhex(std::string_view h) { return hex_decode(h).value(); }
}  // namespace

TEST(PeerCrypto, Base64RoundTripsTheRfcVectorsAndRefusesMalformedText) {
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (auto [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), plain);
    }
    // In order: padding too short, text after the padding, padding too long, a line break, a
    // character of the URL-safe alphabet, padding in front.
    for (const char *bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "=Zm9"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(PeerCrypto, AesCbcMatchesTheNistVectorAndPadsWithPkcs7) {
    // NIST SP 800-38A F.2.1, first block; PKCS#7 adds one whole block of 0x10.
    const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172a");
    const auto c = aes128_cbc_encrypt(plain, key, iv);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 32u);
    EXPECT_EQ(hex_encode(c->substr(0, 16)), "7649abac8119b246cee98e9b12e9197d");
    EXPECT_EQ(aes128_cbc_decrypt(*c, key, iv), plain);

    EXPECT_FALSE(aes128_cbc_decrypt(c->substr(0, 31), key, iv));   // not whole blocks
    // The first block alone decrypts to the plain text, whose last byte 0x2a (42) cannot be a
    // padding length in a 16-byte block.
    EXPECT_FALSE(aes128_cbc_decrypt(c->substr(0, 16), key, iv));   // padding of the first block is wrong
    EXPECT_FALSE(aes128_cbc_encrypt(plain, key.substr(0, 15), iv)); // short key
}

TEST(PeerCrypto, HexMd5AndRandomText) {
    EXPECT_EQ(hex_encode("\x01\xab"), "01ab");
    EXPECT_EQ(hex_decode("01AB"), "\x01\xab");
    // An odd number of digits leaves half a byte.
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_FALSE(md5_file_hex("/nonexistent/file"));

    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string t = random_text(16);
        ASSERT_EQ(t.size(), 16u);
        for (char ch : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << t;
        seen.insert(t);
    }
    // A repeated text would leave the set smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}
