// The locks between tasks.
//
// TaskLock: for sections that may take a while or call into other modules
// (not the kernel heap or console under a critical section). A waiter sleeps
// a tick between tries, so a task of the same priority holding it gets to run.
// Not recursive: a task that takes it twice waits forever.
//
// CriticalSection: the kernel critical section, for a handful of loads and
// stores. Nothing inside may allocate, free, print or block; the host kernel
// aborts a test that does.
//
// Both are annotated for clang's -Wthread-safety (core/thread_safety.h).
#pragma once
#include "core/shared.h"
#include "core/thread_safety.h"
#include "plat/kernel.h"

namespace jyb {

class JYB_CAPABILITY("task lock") TaskLock {
public:
    constexpr TaskLock() = default;
    TaskLock(const TaskLock &) = delete;
    TaskLock &operator=(const TaskLock &) = delete;

    void lock() JYB_ACQUIRE() {
        while (busy_.exchange(true, std::memory_order_acquire)) vTaskDelay(1);
    }
    void unlock() JYB_RELEASE() { busy_.store(false, std::memory_order_release); }

private:
    AtomicField<bool> busy_{false};
};

// Holds a TaskLock for a scope.
class JYB_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(TaskLock &lock) JYB_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() JYB_RELEASE() { lock_.unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    TaskLock &lock_;
};

// The kernel critical section as the analysis sees it: one lock for the whole
// system. Declared only; nothing stores or reads it.
class JYB_CAPABILITY("kernel critical section") KernelCritical {};
extern KernelCritical kernel_critical;

// Holds the kernel critical section for a scope.
class JYB_SCOPED_CAPABILITY CriticalSection {
public:
    CriticalSection() JYB_ACQUIRE(kernel_critical) { vPortEnterCritical(); }
    ~CriticalSection() JYB_RELEASE() { vPortExitCritical(); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;
};

}  // namespace jyb
