// Byte access to the database, which every task reads and writes without a
// lock. Each byte is a relaxed atomic (a plain LDRB/STRB on Cortex-M4), so a
// byte never tears; a text or record read during a rewrite may mix old and new
// bytes, which the store's next comparison corrects.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb {

inline uint8_t shared_load(const void *p) {
    return __atomic_load_n(static_cast<const uint8_t *>(p), __ATOMIC_RELAXED);
}

inline void shared_store(void *p, uint8_t v) { __atomic_store_n(static_cast<uint8_t *>(p), v, __ATOMIC_RELAXED); }

// Copies n bytes out of shared memory into private memory.
inline void shared_read(void *dst, const void *src, size_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; ++i) d[i] = shared_load(s + i);
}

// Copies n bytes from private memory into shared memory.
inline void shared_write(void *dst, const void *src, size_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; ++i) shared_store(d + i, s[i]);
}

}  // namespace jyb
