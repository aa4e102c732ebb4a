// Secrets in memory (session key, token, PIN-derived key and IV, plain text of
// a login answer): cleared before the memory is given back or goes out of
// scope, by one wipe the compiler cannot drop.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb {

// Sets n bytes at p to zero; never elided, even right before a free or the
// end of the object's lifetime. A null p or n == 0 does nothing.
void wipe(void *p, size_t n);

// Wipes n bytes at p and gives the block back to the kernel heap.
void wipe_and_free(void *p, size_t n);

// Owner of a kernel-heap buffer that holds a secret: wiped whenever its memory
// goes back (reset, resize, move-assignment, destruction).
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(size_t n) { resize(n); }
    ~SecretBuffer() { reset(); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    SecretBuffer(SecretBuffer &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
    SecretBuffer &operator=(SecretBuffer &&o) noexcept;

    explicit operator bool() const { return p_ != nullptr; }
    uint8_t *get() const { return p_; }
    size_t size() const { return n_; }

    // Replaces the buffer with a zeroed one of n bytes (the old one wiped and
    // freed first). False, and empty, when the heap has no room; n == 0 empties.
    bool resize(size_t n);
    // Wipes and frees the buffer.
    void reset();

private:
    uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

// Wipes a region of memory that outlives nothing (a stack copy of a key, the
// plain text of a frame) when the scope ends, on every path.
class ScopedWipe {
public:
    ScopedWipe(void *p, size_t n) : p_(p), n_(n) {}
    ~ScopedWipe() { wipe(p_, n_); }
    ScopedWipe(const ScopedWipe &) = delete;
    ScopedWipe &operator=(const ScopedWipe &) = delete;

private:
    void *p_;
    size_t n_;
};

}  // namespace jyb
