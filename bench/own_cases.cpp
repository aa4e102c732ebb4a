/*
 * Wraps the library's AES, Base64 and CRC calls as argument-free functions that a table pairs with
 * a name and byte count. They share one static payload block: own_setup() fills the inputs, and
 * the cipher and Base64 cases write their results from the start of the same output buffer. Each
 * run therefore overwrites the previous result.
 */
#include "own_cases.h"

#include <string.h>

#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "crypto/internal/aes.h"
#include "serial/crc.h"

namespace bench {
namespace {

Payloads g_p;
// Volatile, so the compiler must store each run's length or checksum.
volatile unsigned g_sink;

// AES-128-CBC over 1 KiB: key schedule, IV, whole pass, final step.
void cbc(bool enc, const uint8_t *in) {
    // A fresh context per run puts the key schedule inside the measured work.
    AES_ALG_INFO ctx;
    unsigned n = 0, f = 0;
    AES_SetAlgInfo(AES_CBC_MODE, AES_NO_PADDING, g_p.iv, &ctx);
    if (enc) {
        AES_EncKeySchedule(g_p.key, 16, &ctx);
        AES_EncInit(&ctx);
        AES_EncUpdate(&ctx, const_cast<uint8_t *>(in), kAesBytes, g_p.out, &n);
        AES_EncFinal(&ctx, g_p.out + n, &f);
    } else {
        AES_DecKeySchedule(g_p.key, 16, &ctx);
        AES_DecInit(&ctx);
        AES_DecUpdate(&ctx, const_cast<uint8_t *>(in), kAesBytes, g_p.out, &n);
        AES_DecFinal(&ctx, g_p.out + n, &f);
    }
    g_sink = n + f;
}
void aes_cbc_enc() { cbc(true, g_p.plain); }
void aes_cbc_dec() { cbc(false, g_p.cipher); }

// The one-shot call the cloud path uses (PKCS#7, one heap buffer, copy out).
void aesencode() {
    int n = 0;
    AESEncode(reinterpret_cast<char *>(g_p.plain), static_cast<int>(kAesBytes), reinterpret_cast<char *>(g_p.out), &n,
              reinterpret_cast<char *>(g_p.key), 16, reinterpret_cast<char *>(g_p.iv));
    g_sink = static_cast<unsigned>(n);
}

// Base64 of 1400 bytes.
void b64_enc() {
    unsigned n = 0;
    base64_encode(g_p.plain, kB64Bytes, g_p.out, &n);
    g_sink = n;
}
void b64_dec() {
    unsigned n = 0;
    base64_decode(g_p.b64_text, g_p.b64_text_len, g_p.out, &n);
    g_sink = n;
}

// CRC-16 of a largest UART frame.
void crc16() { g_sink = getCRC16(g_p.plain, static_cast<int>(kCrcBytes)); }

// b64_dec is counted by its 1400 decoded bytes, not by the longer text it reads.
const OwnCase kCases[] = {
    {"aes_cbc_enc", kAesBytes, aes_cbc_enc}, {"aes_cbc_dec", kAesBytes, aes_cbc_dec},
    {"aesencode", kAesBytes, aesencode},     {"b64_enc", kB64Bytes, b64_enc},
    {"b64_dec", kB64Bytes, b64_dec},         {"crc16", kCrcBytes, crc16},
    {nullptr, 0, nullptr},
};

}  // namespace

Payloads &payloads() { return g_p; }

void own_setup() {
    // The cast keeps the low byte: i = 2 gives 269, stored as 13.
    for (size_t i = 0; i < sizeof g_p.plain; ++i) g_p.plain[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int i = 0; i < 16; ++i) {
        g_p.key[i] = static_cast<uint8_t>(0x2B + 17 * i);
        g_p.iv[i] = static_cast<uint8_t>(i);
    }
    // Encryption leaves its result in g_p.out, so it must be copied before another case overwrites
    // it. Without padding, 1024 bytes are 64 whole blocks and the cipher text has the same length.
    aes_cbc_enc();
    memcpy(g_p.cipher, g_p.out, kAesBytes);
    base64_encode(g_p.plain, kB64Bytes, g_p.b64_text, &g_p.b64_text_len);
}

const OwnCase *own_cases() { return kCases; }

}  // namespace bench
