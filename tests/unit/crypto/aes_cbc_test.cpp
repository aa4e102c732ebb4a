// One-shot AES-128-CBC/PKCS#7 and the Base64 envelope, against OpenSSL both
// ways, with bad ciphertext and allocation failures.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "crypto_ref.h"
#include "host/kernel_ctl.h"
#include "host_fixture.h"
#include "host/console_ctl.h"

using namespace crypto_test;

namespace {

// The one-shot calls take plain char pointers. The pointer holds until the vector is resized, and
// for an empty vector it may be null, so the tests with length 0 keep a one-byte vector where they
// need a real address.
char *c(Bytes &b) { return reinterpret_cast<char *>(b.data()); }

// The host fixture checks that every call gave back its work buffers.
class AesOneShot : public jyb_test::HostTest {
protected:
    // The fixed seed gives the same keys and texts in each run, so a failure at some length can be
    // repeated.
    std::mt19937 rng_{2024};
};

// PKCS#7 adds 1 to 16 bytes, so a text that already fills its blocks grows by a whole one: 40
// bytes give 48, 16 give 32. The arguments are taken by value because the call wants non-const
// pointers. Starting n at -5 shows that the length really is written.
Bytes our_encrypt(Bytes plain, Bytes key, Bytes iv) {
    Bytes out((plain.size() / 16 + 1) * 16);  // exactly what the call may write
    int n = -5;
    EXPECT_EQ(AESEncode(c(plain), static_cast<int>(plain.size()), c(out), &n, c(key), 16, c(iv)), 0);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

TEST_F(AesOneShot, InteroperatesWithOpenSslForEveryLengthTo2048) {
    for (size_t len = 0; len <= 2048; ++len) {
        Bytes key = random_bytes(rng_, 16), iv = random_bytes(rng_, 16), plain = random_bytes(rng_, len), ref;
        // OpenSSL's ciphertext is the reference for our encryption and also the input for our
        // decryption, so an error made alike in both of our directions cannot cancel out.
        ASSERT_TRUE(ossl(EVP_aes_128_cbc(), true, true, key, iv.data(), plain, ref));
        ASSERT_EQ(our_encrypt(plain, key, iv), ref) << len;

        // The buffer has the size of the ciphertext, which is larger than the text by the padding;
        // the reported length n then cuts it down before comparing.
        Bytes back(ref.size(), 0xEE);
        unsigned n = 0;
        ASSERT_EQ(AESDecode(c(ref), static_cast<unsigned>(ref.size()), c(back), &n, c(key), 16, c(iv)), 0) << len;
        ASSERT_EQ(n, len);
        back.resize(n);
        ASSERT_EQ(back, plain);
    }
}

TEST_F(AesOneShot, OutputLengths) {
    Bytes key(16, 1), iv(16, 2);
    for (auto [in, out] : {std::pair<size_t, size_t>{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {64, 80}}) {
        EXPECT_EQ(our_encrypt(Bytes(in, 'x'), key, iv).size(), out) << in;
    }
    Bytes empty(1), dst(1, 0xEE);
    unsigned n = 77;
    // No ciphertext at all is accepted and gives length 0, in contrast to a length that is not a
    // multiple of 16, which is refused in the next test.
    EXPECT_EQ(AESDecode(c(empty), 0, c(dst), &n, c(key), 16, c(iv)), 0);
    EXPECT_EQ(n, 0u);
    int m = 0;
    // A negative length and a key length other than 16 are both refused.
    EXPECT_EQ(AESEncode(c(empty), -1, c(dst), &m, c(key), 16, c(iv)), -1);
    EXPECT_EQ(AESEncode(c(empty), 0, c(dst), &m, c(key), 24, c(iv)), -1);
}

// Ciphertext that must be refused, each leaving the output untouched.
TEST_F(AesOneShot, BadCiphertextLeavesOutputUntouched) {
    Bytes key = random_bytes(rng_, 16), iv = random_bytes(rng_, 16), plain = random_bytes(rng_, 40);
    const Bytes good = our_encrypt(plain, key, iv);  // 48 bytes
    // A wrong key passes the padding check now and then (a last byte of 1 is
    // valid padding); take one that OpenSSL refuses as well.
    Bytes wrong_key = key, scratch;
    // Changes the first key byte until OpenSSL refuses the result too. Otherwise the case would
    // fail now and then for a key that happens to yield valid padding.
    do {
        ++wrong_key[0];
    } while (ossl(EVP_aes_128_cbc(), false, true, wrong_key, iv.data(), good, scratch));
    Bytes bad_pad_byte = good;
    // In CBC a flipped bit in one ciphertext block flips the same bit in the next plaintext block.
    // Byte 31 ends the second block and so acts on byte 47, the padding byte: 8 becomes 0x88, or
    // 136. The second block itself turns to garbage, which the padding check does not look at.
    bad_pad_byte[31] ^= 0x80;  // flips the last plaintext byte to >= 0x80
    Bytes zero_pad = good;
    zero_pad[31] ^= 8;  // the padding byte of 40 bytes is 8: now 0
    struct Case {
        const char *what;
        Bytes data, key;
    };
    const Case cases[] = {
        {"wrong key", good, wrong_key},
        {"truncated by one byte", Bytes(good.begin(), good.end() - 1), key},
        {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }(), key},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), key},
        {"padding byte above 16", bad_pad_byte, key},
        {"padding byte 0", zero_pad, key},
    };
    for (const auto &k : cases) {
        Bytes data = k.data, kk = k.key, out(data.size() + 16, 0xEE);
        // The odd start value and the 0xEE filling make a write visible even where the call
        // returns -1. The output has 16 bytes to spare, so writing past the data would show as
        // well.
        unsigned n = 1234;
        EXPECT_EQ(AESDecode(c(data), static_cast<unsigned>(data.size()), c(out), &n, c(kk), 16, c(iv)), -1) << k.what;
        EXPECT_EQ(n, 1234u) << k.what;
        EXPECT_EQ(out, Bytes(data.size() + 16, 0xEE)) << k.what;

        // The in-place calls give no result code; an unchanged length and unchanged bytes are the
        // sole sign of a refusal.
        Bytes in_place = data;
        unsigned len = static_cast<unsigned>(data.size());
        AESCBCDecode(in_place.data(), &len, kk.data(), 16, iv.data());
        EXPECT_EQ(len, data.size()) << k.what;
        EXPECT_EQ(in_place, data) << k.what;

        // The Base64 itself is valid here, so the refusal must come from the ciphertext inside.
        // The text must survive, not be left half decoded.
        std::string text = ossl_base64(data);
        const std::string before = text;
        unsigned tlen = static_cast<unsigned>(text.size());
        AESDecode_base64(reinterpret_cast<unsigned char *>(text.data()), &tlen, kk.data(), 16, iv.data());
        EXPECT_EQ(tlen, before.size()) << k.what;
        EXPECT_EQ(text, before) << k.what;
    }
}

TEST_F(AesOneShot, CbcDecodeInPlace) {
    Bytes key = random_bytes(rng_, 16), iv = random_bytes(rng_, 16);
    // Empty, shorter than a block, exactly one block and several blocks: the buffers hold 16, 16,
    // 32 and 112 bytes.
    for (size_t len : {0u, 5u, 16u, 100u}) {
        Bytes plain = random_bytes(rng_, len), buf;
        ASSERT_TRUE(ossl(EVP_aes_128_cbc(), true, true, key, iv.data(), plain, buf));
        unsigned n = static_cast<unsigned>(buf.size());
        AESCBCDecode(buf.data(), &n, key.data(), 16, iv.data());
        ASSERT_EQ(n, len);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), plain);
    }
    // A key length that does not fit the one-shot call's char is refused, not truncated to 16.
    Bytes plain(10, 'p'), buf;
    ASSERT_TRUE(ossl(EVP_aes_128_cbc(), true, true, key, iv.data(), plain, buf));
    const Bytes before = buf;
    unsigned n = static_cast<unsigned>(buf.size());
    // 272 is 0x110, whose low byte is 16: passed on as a char it would look like a valid key
    // length.
    AESCBCDecode(buf.data(), &n, key.data(), 256 + 16, iv.data());
    EXPECT_EQ(buf, before);
    EXPECT_EQ(n, before.size());
}

std::string envelope_size_buffer(const Bytes &plain) {
    // The envelope is written over the text, so the buffer must have room for the result from the
    // start. For 30 bytes: 32 of ciphertext, 4 * (34 / 3) = 44 Base64 characters, and 2 quotes
    // make 46.
    const size_t n = (plain.size() / 16 + 1) * 16;
    std::string buf(4 * ((n + 2) / 3) + 2, '\0');  // what the caller must provide
    std::copy(plain.begin(), plain.end(), buf.begin());
    return buf;
}

TEST_F(AesOneShot, EnvelopeInteroperatesWithOpenSsl) {
    // Each length below 64 is tried, which covers all paddings several times; after that steps of
    // 37 keep the run short while the remainder modulo 16 still changes.
    for (size_t len = 0; len <= 2048; len += (len < 64 ? 1 : 37)) {
        Bytes key = random_bytes(rng_, 16), iv = random_bytes(rng_, 16), plain = random_bytes(rng_, len), ref;
        ASSERT_TRUE(ossl(EVP_aes_128_cbc(), true, true, key, iv.data(), plain, ref));
        const std::string expect = "\"" + ossl_base64(ref) + "\"";

        std::string buf = envelope_size_buffer(plain);
        // The length goes both ways: the plaintext's on entry, the whole text's with both quotes
        // on return.
        unsigned n = static_cast<unsigned>(len);
        AESEncode_base64(reinterpret_cast<unsigned char *>(buf.data()), &n, key.data(), 16, iv.data());
        ASSERT_EQ(n, expect.size()) << len;
        ASSERT_EQ(n, buf.size());
        ASSERT_EQ(buf, expect) << len;

        // Decoding takes the bare Base64 text, without the quotes that encoding puts around it.
        std::string text = ossl_base64(ref);
        unsigned t = static_cast<unsigned>(text.size());
        AESDecode_base64(reinterpret_cast<unsigned char *>(text.data()), &t, key.data(), 16, iv.data());
        ASSERT_EQ(t, len);
        ASSERT_EQ(Bytes(text.begin(), text.begin() + static_cast<long>(t)), plain) << len;
    }
}

TEST_F(AesOneShot, AllocationFailures) {
    Bytes key(16, 3), iv(16, 4), plain(30, 'a'), out(64, 0xEE);
    int n = 0;
    jyb_host::console_capture_begin();
    // The next allocation fails, once. The encryption must report it with -1 and name itself in
    // the log; the same call succeeds right after.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(AESEncode(c(plain), 30, c(out), &n, c(key), 16, c(iv)), -1);
    std::string log = jyb_host::console_capture_end();
    EXPECT_NE(log.find("[malloc] Error at line "), std::string::npos) << log;
    EXPECT_NE(log.find(" in func AESEncode!!!\r\n"), std::string::npos) << log;

    Bytes cipher = our_encrypt(plain, key, iv);
    unsigned m = 99;
    jyb_host::console_capture_begin();
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(AESDecode(c(cipher), 32, c(out), &m, c(key), 16, c(iv)), -1);
    EXPECT_EQ(m, 99u);
    EXPECT_EQ(out, Bytes(64, 0xEE));

    // The in-place calls: either of their two allocations failing changes nothing.
    for (unsigned nth : {1u, 2u}) {
        Bytes buf = cipher;
        unsigned len = 32;
        // Armed again before each call, since a failure is used up once it has struck. With nth 1
        // the first allocation fails, with nth 2 the first succeeds and has to be given back,
        // which the fixture checks.
        jyb_host_heap_fail_nth(nth, 1);
        AESCBCDecode(buf.data(), &len, key.data(), 16, iv.data());
        EXPECT_EQ(buf, cipher) << nth;
        EXPECT_EQ(len, 32u);

        std::string text = ossl_base64(cipher);
        const std::string before = text;
        unsigned tl = static_cast<unsigned>(text.size());
        jyb_host_heap_fail_nth(nth, 1);
        AESDecode_base64(reinterpret_cast<unsigned char *>(text.data()), &tl, key.data(), 16, iv.data());
        EXPECT_EQ(text, before) << nth;
        EXPECT_EQ(tl, before.size());
    }
    EXPECT_EQ(jyb_host::console_capture_end(), "");  // these fail silently

    // Envelope: no work buffer leaves the text as it was; a failed encryption gives "".
    std::string buf = envelope_size_buffer(plain);
    const std::string before = buf;
    unsigned len = 30;
    jyb_host::console_capture_begin();
    // The first allocation belongs to the envelope call itself, as the function named in the log
    // shows. It fails before the text is touched, so buf and len can be used again below.
    jyb_host_heap_fail_nth(1, 1);
    AESEncode_base64(reinterpret_cast<unsigned char *>(buf.data()), &len, key.data(), 16, iv.data());
    log = jyb_host::console_capture_end();
    EXPECT_EQ(buf, before);
    EXPECT_EQ(len, 30u);
    EXPECT_NE(log.find(" in func AESEncode_base64!!!\r\n"), std::string::npos) << log;

    jyb_host::console_capture_begin();
    // Now the envelope has its buffer and the encryption inside it fails. No ciphertext means no
    // Base64, so just the two quotes remain and the length is 2; the plaintext is not restored,
    // and a caller has to take length 2 as the failure.
    jyb_host_heap_fail_nth(2, 1);
    AESEncode_base64(reinterpret_cast<unsigned char *>(buf.data()), &len, key.data(), 16, iv.data());
    log = jyb_host::console_capture_end();
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf.substr(0, 2), "\"\"");
    EXPECT_NE(log.find(" in func AESEncode!!!\r\n"), std::string::npos) << log;
}

TEST_F(AesOneShot, EnvelopeEdgeInputs) {
    Bytes key(16, 9), iv(16, 8);
    // An empty text decodes to no ciphertext at all: nothing to decrypt, length stays 0.
    Bytes empty(1, 'Z');
    unsigned n = 0;
    AESDecode_base64(empty.data(), &n, key.data(), 16, iv.data());
    EXPECT_EQ(n, 0u);
    // The byte behind the zero length must stay as it was, so not even a terminator is written.
    EXPECT_EQ(empty[0], 'Z');

    // Text that is not Base64 of a valid ciphertext changes nothing.
    std::string junk = "not base64 at all!";
    const std::string before = junk;
    unsigned jl = static_cast<unsigned>(junk.size());
    AESDecode_base64(reinterpret_cast<unsigned char *>(junk.data()), &jl, key.data(), 16, iv.data());
    EXPECT_EQ(junk, before);
    EXPECT_EQ(jl, before.size());

    // A key length that cannot be used gives the two quotes alone.
    Bytes plain(5, 'q');
    std::string buf = envelope_size_buffer(plain);
    unsigned len = 5;
    // This module handles AES-128, so a 32-byte key length is refused by the encryption. The
    // outcome is the same as for a failed allocation there: length 2 and an empty pair of quotes.
    AESEncode_base64(reinterpret_cast<unsigned char *>(buf.data()), &len, key.data(), 32, iv.data());
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf.substr(0, 2), "\"\"");
}

}  // namespace
