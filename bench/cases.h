// Benchmark cases: each runs one operation over a fixed payload, ours or a
// reference library's. Shared by the Google Benchmark program and the
// callgrind driver so that both measure the same code.
#pragma once
#include <stddef.h>

namespace bench {

struct Case {
    const char *name;   // e.g. "aes_cbc_enc"
    const char *who;    // "jyb" or the reference library
    size_t bytes;       // payload bytes one run processes
    void (*run)();
};

// Prepares keys, payloads and reference contexts; call once before any run.
void setup();
// All cases, ended by an entry with a null name.
const Case *cases();
const Case *find(const char *name, const char *who);

}  // namespace bench
