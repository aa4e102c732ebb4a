// State that several tasks (and the Wi-Fi driver's callback) reach without a
// lock: the one way the library shares a word or a record between them.
//
// - AtomicField<T>: a flag, counter, state byte or pointer owned by a module.
// - atomic_view(x): the same operations on a plain variable or structure field
//   whose type a C header fixes (a global declared for C, a field of a record
//   shared with C code).
// - shared_read / shared_write / shared_load / shared_store: byte-wise access
//   to a record that tasks rewrite without a lock (the device database).
//
// Only sizes the Cortex-M4 reaches in one instruction are allowed (1, 2 and 4
// bytes, and pointers): no call into a lock-based atomic library, ever. Each
// use keeps the memory order it needs: relaxed for a value that stands alone,
// acquire/release for one that hands over other memory, sequentially
// consistent (the default) where two values are compared across tasks.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>

namespace jyb {

template <typename T>
inline constexpr bool kSharedWord = std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void *) &&
                                    (sizeof(T) & (sizeof(T) - 1)) == 0;

template <typename T>
class AtomicField : public std::atomic<T> {
    static_assert(kSharedWord<T>, "a shared field must be a word the processor stores in one instruction");
    static_assert(std::atomic<T>::is_always_lock_free, "a shared field must never need a lock");

public:
    using std::atomic<T>::atomic;
    using std::atomic<T>::operator=;
};

template <typename T>
std::atomic_ref<T> atomic_view(T &v) {
    static_assert(kSharedWord<T>, "a shared field must be a word the processor stores in one instruction");
    static_assert(std::atomic_ref<T>::is_always_lock_free, "a shared field must never need a lock");
    return std::atomic_ref<T>(v);
}

// One byte of a record shared without a lock. A byte never tears; a text or
// record read while another task rewrites it may mix old and new bytes, which
// its owner must tolerate (the store's next comparison corrects the database).
inline uint8_t shared_load(const void *p) {
    // A relaxed load does not write: the const is cast away only for the view.
    return atomic_view(*const_cast<uint8_t *>(static_cast<const uint8_t *>(p))).load(std::memory_order_relaxed);
}

inline void shared_store(void *p, uint8_t v) { atomic_view(*static_cast<uint8_t *>(p)).store(v, std::memory_order_relaxed); }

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
