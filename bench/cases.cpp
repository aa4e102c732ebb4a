#include "cases.h"

#include <mbedtls/base64.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/internal/aes.h"
#include "crypto/aes_cbc.h"
#include "crypto/base64.h"

#include "serial/crc.h"

namespace bench {
namespace {

constexpr size_t kAesBytes = 1024;
constexpr size_t kB64Bytes = 1400;
constexpr size_t kCrcBytes = 1032;

uint8_t g_key[16], g_iv[16];
uint8_t g_plain[2048], g_cipher[2048], g_out[4096];
uint8_t g_b64_text[2048];
unsigned g_b64_text_len;
EVP_CIPHER *g_cbc;
EVP_CIPHER_CTX *g_ctx;
volatile unsigned g_sink;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "bench setup failed: %s\n", what);
        exit(1);
    }
}

// --- AES-128-CBC over 1 KiB: key schedule, IV, whole pass, final step -----

void jyb_cbc(bool enc, const uint8_t *in) {
    AES_ALG_INFO ctx;
    unsigned n = 0, f = 0;
    AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, g_iv, &ctx);
    if (enc) {
        AES_EncKeySchedule(g_key, 16, &ctx);
        AES_EncInit(&ctx);
        AES_EncUpdate(&ctx, const_cast<uint8_t *>(in), kAesBytes, g_out, &n);
        AES_EncFinal(&ctx, g_out + n, &f);
    } else {
        AES_DecKeySchedule(g_key, 16, &ctx);
        AES_DecInit(&ctx);
        AES_DecUpdate(&ctx, const_cast<uint8_t *>(in), kAesBytes, g_out, &n);
        AES_DecFinal(&ctx, g_out + n, &f);
    }
    g_sink = n + f;
}
void jyb_aes_cbc_enc() { jyb_cbc(true, g_plain); }
void jyb_aes_cbc_dec() { jyb_cbc(false, g_cipher); }

// The one-shot call the cloud path uses (PKCS#7, one heap buffer, copy out).
void jyb_aesencode() {
    int n = 0;
    AESEncode(reinterpret_cast<char *>(g_plain), static_cast<int>(kAesBytes), reinterpret_cast<char *>(g_out), &n,
              reinterpret_cast<char *>(g_key), 16, reinterpret_cast<char *>(g_iv));
    g_sink = static_cast<unsigned>(n);
}

void ossl_cbc(int enc, const uint8_t *in) {
    int n = 0, f = 0;
    EVP_CipherInit_ex2(g_ctx, g_cbc, g_key, g_iv, enc, nullptr);
    EVP_CIPHER_CTX_set_padding(g_ctx, 0);
    EVP_CipherUpdate(g_ctx, g_out, &n, in, static_cast<int>(kAesBytes));
    EVP_CipherFinal_ex(g_ctx, g_out + n, &f);
    g_sink = static_cast<unsigned>(n + f);
}
void ossl_aes_cbc_enc() { ossl_cbc(1, g_plain); }
void ossl_aes_cbc_dec() { ossl_cbc(0, g_cipher); }

// --- Base64 of 1400 bytes ----------------------------------------------------

void jyb_b64_enc() {
    unsigned n = 0;
    base64_encode(g_plain, kB64Bytes, g_out, &n);
    g_sink = n;
}
void jyb_b64_dec() {
    unsigned n = 0;
    base64_decode(g_b64_text, g_b64_text_len, g_out, &n);
    g_sink = n;
}
void mbed_b64_enc() {
    size_t n = 0;
    mbedtls_base64_encode(g_out, sizeof g_out, &n, g_plain, kB64Bytes);
    g_sink = static_cast<unsigned>(n);
}
void mbed_b64_dec() {
    size_t n = 0;
    mbedtls_base64_decode(g_out, sizeof g_out, &n, g_b64_text, g_b64_text_len);
    g_sink = static_cast<unsigned>(n);
}

void jyb_crc16() { g_sink = getCRC16(g_plain, static_cast<int>(kCrcBytes)); }

const Case kCases[] = {
    {"aes_cbc_enc", "jyb", kAesBytes, jyb_aes_cbc_enc},
    {"aes_cbc_enc", "openssl", kAesBytes, ossl_aes_cbc_enc},
    {"aes_cbc_dec", "jyb", kAesBytes, jyb_aes_cbc_dec},
    {"aes_cbc_dec", "openssl", kAesBytes, ossl_aes_cbc_dec},
    {"aesencode", "jyb", kAesBytes, jyb_aesencode},
    {"b64_enc", "jyb", kB64Bytes, jyb_b64_enc},
    {"b64_enc", "mbedtls", kB64Bytes, mbed_b64_enc},
    {"b64_dec", "jyb", kB64Bytes, jyb_b64_dec},
    {"b64_dec", "mbedtls", kB64Bytes, mbed_b64_dec},
    {"crc16", "jyb", kCrcBytes, jyb_crc16},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void setup() {
    for (size_t i = 0; i < sizeof g_plain; ++i) g_plain[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int i = 0; i < 16; ++i) {
        g_key[i] = static_cast<uint8_t>(0x2B + 17 * i);
        g_iv[i] = static_cast<uint8_t>(i);
    }
    g_cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);  // fetched once: no lookup inside the runs
    g_ctx = EVP_CIPHER_CTX_new();
    check(g_cbc != nullptr && g_ctx != nullptr, "OpenSSL cipher");
    ossl_aes_cbc_enc();
    memcpy(g_cipher, g_out, kAesBytes);
    jyb_aes_cbc_enc();
    check(memcmp(g_cipher, g_out, kAesBytes) == 0, "AES-CBC differs from OpenSSL");
    jyb_aes_cbc_dec();
    check(memcmp(g_plain, g_out, kAesBytes) == 0, "AES-CBC decryption");
    base64_encode(g_plain, kB64Bytes, g_b64_text, &g_b64_text_len);
    size_t n = 0;
    check(mbedtls_base64_decode(g_out, sizeof g_out, &n, g_b64_text, g_b64_text_len) == 0 && n == kB64Bytes &&
              memcmp(g_out, g_plain, n) == 0,
          "Base64 differs from mbedTLS");
}

const Case *cases() { return kCases; }

const Case *find(const char *name, const char *who) {
    for (const Case *c = kCases; c->name != nullptr; ++c) {
        if (strcmp(c->name, name) == 0 && strcmp(c->who, who) == 0) return c;
    }
    return nullptr;
}

}  // namespace bench
