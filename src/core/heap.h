// Owner of a kernel-heap buffer: frees it on every path out of a scope.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "plat/kernel.h"

namespace jyb {

template <typename T = uint8_t>
class HeapBuf {
public:
    HeapBuf() = default;
    explicit HeapBuf(size_t count) : p_(static_cast<T *>(pvPortMalloc(count * sizeof(T)))), n_(p_ ? count : 0) {}
    ~HeapBuf() { reset(); }
    HeapBuf(const HeapBuf &) = delete;
    HeapBuf &operator=(const HeapBuf &) = delete;
    HeapBuf(HeapBuf &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
    HeapBuf &operator=(HeapBuf &&o) noexcept {
        if (this != &o) { reset(); p_ = o.p_; n_ = o.n_; o.p_ = nullptr; o.n_ = 0; }
        return *this;
    }

    explicit operator bool() const { return p_ != nullptr; }
    T *get() const { return p_; }
    size_t size() const { return n_; }
    T &operator[](size_t i) const { return p_[i]; }

    // Hands the buffer to a new owner, which frees it with vPortFree.
    T *release() { T *p = p_; p_ = nullptr; n_ = 0; return p; }
    void reset() { if (p_) vPortFree(p_); p_ = nullptr; n_ = 0; }

private:
    T *p_ = nullptr;
    size_t n_ = 0;
};

}  // namespace jyb
