// The block core and BlockAes against the published AES-128 vectors and OpenSSL.
#include <gtest/gtest.h>
#include <string.h>

#include "crypto/internal/aes.h"
#include "crypto/internal/block_aes.h"
#include "crypto_ref.h"

using namespace crypto_test;

namespace {

// Checks the AES-128 block code at two levels, against the vectors in kFips and OpenSSL's unpadded
// ECB output. The AES_* calls work in place on one block and take round keys from a context that
// the caller fills, one for each direction. The aes* calls take no key argument, so each BlockAes
// test calls aesInitializeKey first, and what follows depends on the last key given. Random inputs
// come from fixed seeds, so a failure repeats.
struct BlockVector {
    const char *key, *plain, *cipher;
};

// FIPS-197 appendices B and C.1.
const BlockVector kFips[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(AesCore, Fips197Vectors) {
    for (const auto &v : kFips) {
        Bytes key = hex(v.key), block = hex(v.plain);
        AES_ALG_INFO enc{}, dec{};
        ASSERT_EQ(AES_EncKeySchedule(key.data(), 16, &enc), AES_SUCCESS);
        ASSERT_EQ(AES_DecKeySchedule(key.data(), 16, &dec), AES_SUCCESS);
        // Both directions overwrite the block, so the decryption below starts from the ciphertext
        // just made and must bring the plaintext back.
        AES_Encrypt(enc.RoundKey, block.data());
        EXPECT_EQ(block, hex(v.cipher)) << v.key;
        AES_Decrypt(dec.RoundKey, block.data());
        EXPECT_EQ(block, hex(v.plain)) << v.key;
    }
}

TEST(AesCore, RefusesOtherKeyLengths) {
    uint8_t key[32] = {};
    AES_ALG_INFO info{};
    // 24 and 32 bytes are valid for AES-192 and AES-256, yet must be refused here. The key array
    // has 32 bytes so that the longest length stays in bounds.
    for (unsigned len : {0u, 15u, 17u, 24u, 32u}) {
        EXPECT_NE(AES_EncKeySchedule(key, len, &info), AES_SUCCESS) << len;
        EXPECT_NE(AES_DecKeySchedule(key, len, &info), AES_SUCCESS) << len;
    }
    EXPECT_NE(AES_EncKeySchedule(nullptr, 16, &info), AES_SUCCESS);
    EXPECT_NE(AES_DecKeySchedule(key, 16, nullptr), AES_SUCCESS);
}

TEST(AesCore, RandomBlocksMatchOpenSsl) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Bytes key = random_bytes(rng, 16), block = random_bytes(rng, 16), ref;
        ASSERT_TRUE(ossl(EVP_aes_128_ecb(), true, false, key, nullptr, block, ref));
        AES_ALG_INFO enc{}, dec{};
        ASSERT_EQ(AES_EncKeySchedule(key.data(), 16, &enc), AES_SUCCESS);
        ASSERT_EQ(AES_DecKeySchedule(key.data(), 16, &dec), AES_SUCCESS);
        // Work on a copy, since the in-place calls would destroy the plaintext needed for the last
        // comparison.
        Bytes b = block;
        AES_Encrypt(enc.RoundKey, b.data());
        ASSERT_EQ(b, ref);
        AES_Decrypt(dec.RoundKey, b.data());
        ASSERT_EQ(b, block);
    }
}

TEST(BlockAes, Fips197VectorsAndOpenSsl) {
    for (const auto &v : kFips) {
        Bytes key = hex(v.key), plain = hex(v.plain), out(16), back(16);
        aesInitializeKey(key.data());
        aesEncrypt(out.data(), plain.data());
        EXPECT_EQ(out, hex(v.cipher));
        aesDecrypt(back.data(), out.data());
        EXPECT_EQ(back, plain);
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 20; ++i) {
        Bytes key = random_bytes(rng, 16), data = random_bytes(rng, 64), ref, out(64), back(64);
        ASSERT_TRUE(ossl(EVP_aes_128_ecb(), true, false, key, nullptr, data, ref));
        aesInitializeKey(key.data());
        aesEncryptBlocks(data.data(), out.data(), 64);
        ASSERT_EQ(out, ref);
        aesDecryptBlocks(out.data(), back.data(), 64);
        ASSERT_EQ(back, data);
    }
}

TEST(BlockAes, PartialLastBlockIsZeroPaddedWithoutTouchingSource) {
    std::mt19937 rng(3);
    Bytes key = random_bytes(rng, 16), data = random_bytes(rng, 20);
    const Bytes original = data;
    Bytes padded = data;
    padded.resize(32, 0);
    Bytes ref, out(32, 0xAA);
    ASSERT_TRUE(ossl(EVP_aes_128_ecb(), true, false, key, nullptr, padded, ref));
    aesInitializeKey(key.data());
    // 20 bytes make two blocks: 16 whole, then 4 data bytes with 12 zeros, so 32 bytes are written
    // to out.
    aesEncryptBlocks(data.data(), out.data(), 20);
    EXPECT_EQ(out, ref);
    EXPECT_EQ(data, original);

    // Decryption ignores a trailing partial block.
    Bytes back(32, 0xAA);
    // Of the 20 bytes only the first 16 form a block, so back[16] must keep its 0xAA fill.
    aesDecryptBlocks(out.data(), back.data(), 20);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 16, original.begin()));
    EXPECT_EQ(back[16], 0xAA);
}

TEST(BlockAes, MoreThan255BlocksAreAllProcessed) {
    std::mt19937 rng(5);
    // A block count kept in 8 bits would wrap from 300 to 44 and leave the rest of out at zero.
    const size_t n = 16 * 300;
    Bytes key = random_bytes(rng, 16), data = random_bytes(rng, n), ref, out(n, 0), back(n, 0);
    ASSERT_TRUE(ossl(EVP_aes_128_ecb(), true, false, key, nullptr, data, ref));
    aesInitializeKey(key.data());
    aesEncryptBlocks(data.data(), out.data(), n);
    EXPECT_EQ(out, ref);
    aesDecryptBlocks(out.data(), back.data(), n);
    EXPECT_EQ(back, data);
}

TEST(BlockAes, NewKeyReplacesTheOld) {
    Bytes k1 = hex(kFips[0].key), k2 = hex(kFips[1].key), p2 = hex(kFips[1].plain), out(16);
    aesInitializeKey(k1.data());
    // The second key must replace the whole schedule, or the output would not match the second
    // vector.
    aesInitializeKey(k2.data());
    aesEncrypt(out.data(), p2.data());
    EXPECT_EQ(out, hex(kFips[1].cipher));
}

}  // namespace
