#include "core/secret.h"

#include <string.h>

#include "plat/kernel.h"

namespace jyb {

void wipe(void *p, size_t n) {
    if (p == nullptr || n == 0) return;
    // Stores through a volatile pointer stay, and the barrier tells the
    // compiler the memory is read afterwards, so neither is dropped.
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n-- > 0) *b++ = 0;
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void wipe_and_free(void *p, size_t n) {
    if (p == nullptr) return;
    wipe(p, n);
    vPortFree(p);
}

SecretBuffer &SecretBuffer::operator=(SecretBuffer &&o) noexcept {
    if (this != &o) {
        reset();
        p_ = o.p_;
        n_ = o.n_;
        o.p_ = nullptr;
        o.n_ = 0;
    }
    return *this;
}

bool SecretBuffer::resize(size_t n) {
    reset();
    if (n == 0) return true;
    p_ = static_cast<uint8_t *>(pvPortMalloc(n));
    if (p_ == nullptr) return false;
    memset(p_, 0, n);
    n_ = n;
    return true;
}

void SecretBuffer::reset() {
    wipe_and_free(p_, n_);
    p_ = nullptr;
    n_ = 0;
}

}  // namespace jyb
