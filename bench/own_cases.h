// The library's own benchmark cases: each runs one operation over a fixed
// payload. Plain C++ with no reference library, so that the host programs
// (bench/cases.cpp adds the references beside them) and the Cortex-M4 board
// (bench/m4_ipb.cpp) measure the same code over the same bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace bench {

struct OwnCase {
    const char *name;   // e.g. "aes_cbc_enc"
    size_t bytes;       // payload bytes one run processes
    void (*run)();
};

// The payloads, key and IV one run reads; the output it writes.
struct Payloads {
    uint8_t key[16], iv[16];
    uint8_t plain[2048];    // the clear payload
    uint8_t cipher[2048];   // `plain` under AES-128-CBC (the decryption cases' input)
    uint8_t out[4096];
    uint8_t b64_text[2048]; // `plain` in Base64 (the decoding case's input)
    unsigned b64_text_len;
};
Payloads &payloads();

constexpr size_t kAesBytes = 1024;
constexpr size_t kB64Bytes = 1400;
constexpr size_t kCrcBytes = 1032;

// Fills the payloads (cipher text and Base64 text by the library itself);
// call once before any run.
void own_setup();
// The cases, ended by an entry with a null name.
const OwnCase *own_cases();

}  // namespace bench
