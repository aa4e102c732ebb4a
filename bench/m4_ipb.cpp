// Instructions per byte on the Cortex-M4 board under qemu: the cases of
// bench/cases.cpp that are the library's own (no reference library runs on the
// board), each run N times between two reads of the board's cycle counter.
// Under qemu's -icount the counter follows the instructions executed; a loop
// of known length calibrates instructions per counter tick.
//   printed per case: "ipb CASE BYTES INSTRUCTIONS RUNS"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/internal/aes.h"
#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "m4_board.h"
#include "serial/crc.h"

namespace {

constexpr unsigned kAesBytes = 1024;
constexpr unsigned kB64Bytes = 1400;
constexpr unsigned kCrcBytes = 1032;

uint8_t g_key[16], g_iv[16];
uint8_t g_plain[2048], g_cipher[2048], g_out[4096];
uint8_t g_b64_text[2048];
unsigned g_b64_text_len;
volatile unsigned g_sink;

void cbc(bool enc, const uint8_t *in) {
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
void aes_cbc_enc() { cbc(true, g_plain); }
void aes_cbc_dec() { cbc(false, g_cipher); }
void aesencode() {
    int n = 0;
    AESEncode(reinterpret_cast<char *>(g_plain), static_cast<int>(kAesBytes), reinterpret_cast<char *>(g_out), &n,
              reinterpret_cast<char *>(g_key), 16, reinterpret_cast<char *>(g_iv));
    g_sink = static_cast<unsigned>(n);
}
void b64_enc() {
    unsigned n = 0;
    base64_encode(g_plain, kB64Bytes, g_out, &n);
    g_sink = n;
}
void b64_dec() {
    unsigned n = 0;
    base64_decode(g_b64_text, g_b64_text_len, g_out, &n);
    g_sink = n;
}
void crc16() { g_sink = getCRC16(g_plain, static_cast<int>(kCrcBytes)); }

struct Case {
    const char *name;
    unsigned bytes;
    void (*run)();
};
const Case kCases[] = {
    {"aes_cbc_enc", kAesBytes, aes_cbc_enc}, {"aes_cbc_dec", kAesBytes, aes_cbc_dec},
    {"aesencode", kAesBytes, aesencode},     {"b64_enc", kB64Bytes, b64_enc},
    {"b64_dec", kB64Bytes, b64_dec},         {"crc16", kCrcBytes, crc16},
};

// 2 * n instructions (subs, bne) plus a handful around them.
__attribute__((noinline)) void known_loop(unsigned n) {
    __asm volatile(
        "1: subs %0, %0, #1\n"
        "   bne 1b\n"
        : "+r"(n)
        :
        : "cc");
}

uint64_t ticks_of(void (*run)(), int runs) {
    const uint64_t t0 = m4_cycle_counter_read();
    for (int i = 0; i < runs; ++i) run();
    return m4_cycle_counter_read() - t0;
}

}  // namespace

// m4_ipb [RUNS]
int main(int argc, char **argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 20;
    for (unsigned i = 0; i < sizeof g_plain; ++i) g_plain[i] = static_cast<uint8_t>(i * 131 + 7);
    for (unsigned i = 0; i < 16; ++i) g_key[i] = static_cast<uint8_t>(0xA0 + i), g_iv[i] = static_cast<uint8_t>(i);
    cbc(true, g_plain);
    memcpy(g_cipher, g_out, kAesBytes);
    base64_encode(g_plain, kB64Bytes, g_b64_text, &g_b64_text_len);

    m4_cycle_counter_start();
    // Calibration: instructions per counter tick from a loop of known length.
    const unsigned loop = 4000000;
    const uint64_t empty = ticks_of([] {}, 1);
    const uint64_t t0 = m4_cycle_counter_read();
    known_loop(loop);
    const uint64_t loop_ticks = m4_cycle_counter_read() - t0 - empty;
    printf("calibration %u %lu\n", 2 * loop, static_cast<unsigned long>(loop_ticks));

    for (const Case &c : kCases) {
        c.run();  // warm-up, as on the host
        const uint64_t t = ticks_of(c.run, runs);
        // Instructions = ticks * (2 * loop / loop_ticks), printed as integers for the script.
        const uint64_t instr = t * 2 * loop / (loop_ticks ? loop_ticks : 1);
        printf("ipb %s %u %lu %d\n", c.name, c.bytes, static_cast<unsigned long>(instr), runs);
    }
    return 0;
}
