/*
 * Builds the table of benchmark cases that pairs the library's own operations with the OpenSSL or
 * mbedTLS version of the same name, over the same shared payloads. Setup has to run first: it
 * creates the cipher context the OpenSSL cases use and ends the program if the implementations
 * disagree, so that the timings compare equal work. The table is built on the first lookup, which
 * setup itself triggers, and stays fixed afterwards. The reference runs write to one shared output
 * buffer.
 */
#include "cases.h"

#include <mbedtls/base64.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "own_cases.h"

namespace bench {
namespace {

EVP_CIPHER *g_cbc;
EVP_CIPHER_CTX *g_ctx;
// Results are stored here because a volatile write cannot be optimised away.
volatile unsigned g_sink;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "bench setup failed: %s\n", what);
        exit(1);
    }
}

// --- the references, over the same payloads as the library's own cases ------

void ossl_cbc(int enc, const uint8_t *in) {
    Payloads &p = payloads();
    int n = 0, f = 0;
    EVP_CipherInit_ex2(g_ctx, g_cbc, p.key, p.iv, enc, nullptr);
    // Without padding the output is as long as the input, so kAesBytes must be a multiple of the
    // 16-byte block.
    EVP_CIPHER_CTX_set_padding(g_ctx, 0);
    EVP_CipherUpdate(g_ctx, p.out, &n, in, static_cast<int>(kAesBytes));
    EVP_CipherFinal_ex(g_ctx, p.out + n, &f);
    g_sink = static_cast<unsigned>(n + f);
}
void ossl_aes_cbc_enc() { ossl_cbc(1, payloads().plain); }
void ossl_aes_cbc_dec() { ossl_cbc(0, payloads().cipher); }

void mbed_b64_enc() {
    Payloads &p = payloads();
    size_t n = 0;
    mbedtls_base64_encode(p.out, sizeof p.out, &n, p.plain, kB64Bytes);
    g_sink = static_cast<unsigned>(n);
}
void mbed_b64_dec() {
    Payloads &p = payloads();
    size_t n = 0;
    mbedtls_base64_decode(p.out, sizeof p.out, &n, p.b64_text, p.b64_text_len);
    g_sink = static_cast<unsigned>(n);
}

const Case kReferences[] = {
    {"aes_cbc_enc", "openssl", kAesBytes, ossl_aes_cbc_enc},
    {"aes_cbc_dec", "openssl", kAesBytes, ossl_aes_cbc_dec},
    {"b64_enc", "mbedtls", kB64Bytes, mbed_b64_enc},
    {"b64_dec", "mbedtls", kB64Bytes, mbed_b64_dec},
};

// Each of the library's cases followed by its references; a null name ends it.
Case g_cases[16];

// Own cases, their matching references and the closing entry must together fit the 16 slots.
void list_cases() {
    size_t n = 0;
    for (const OwnCase *o = own_cases(); o->name != nullptr; ++o) {
        g_cases[n++] = {o->name, "jyb", o->bytes, o->run};
        for (const Case &r : kReferences) {
            if (strcmp(r.name, o->name) == 0) g_cases[n++] = r;
        }
    }
    g_cases[n] = {nullptr, nullptr, 0, nullptr};
}

}  // namespace

void setup() {
    own_setup();
    g_cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);  // fetched once: no lookup inside the runs
    g_ctx = EVP_CIPHER_CTX_new();
    check(g_cbc != nullptr && g_ctx != nullptr, "OpenSSL cipher");
    Payloads &p = payloads();
    uint8_t ours[kAesBytes];
    memcpy(ours, p.cipher, kAesBytes);
    ossl_aes_cbc_enc();
    check(memcmp(ours, p.out, kAesBytes) == 0, "AES-CBC differs from OpenSSL");
    // This run overwrites p.out, so the comparison with OpenSSL's ciphertext has to come before
    // it.
    find("aes_cbc_dec", "jyb")->run();
    check(memcmp(p.plain, p.out, kAesBytes) == 0, "AES-CBC decryption");
    size_t n = 0;
    check(mbedtls_base64_decode(p.out, sizeof p.out, &n, p.b64_text, p.b64_text_len) == 0 && n == kB64Bytes &&
              memcmp(p.out, p.plain, n) == 0,
          "Base64 differs from mbedTLS");
}

const Case *cases() {
    // A null first name means the table has not been filled yet.
    if (g_cases[0].name == nullptr) list_cases();
    return g_cases;
}

const Case *find(const char *name, const char *who) {
    for (const Case *c = cases(); c->name != nullptr; ++c) {
        if (strcmp(c->name, name) == 0 && strcmp(c->who, who) == 0) return c;
    }
    return nullptr;
}

}  // namespace bench
