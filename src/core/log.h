// The console guard: every line the library prints directly goes through here,
// so that lines from different tasks never interleave on the console.
#pragma once
#include "plat/console.h"

namespace jyb {

// Prints under the console semaphore once the scheduler runs; before that, plainly.
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Holds the console semaphore for a scope once the scheduler runs, so that a
// dump made of many prints stays in one piece. Gives back only what it took.
class ConsoleGuard {
public:
    ConsoleGuard();
    ~ConsoleGuard();
    ConsoleGuard(const ConsoleGuard &) = delete;
    ConsoleGuard &operator=(const ConsoleGuard &) = delete;

private:
    bool held_;
};

// The allocation-failure line: "[malloc] Error at line %d in func %s!!!\r\n".
void log_malloc_error(int line, const char *func);

}  // namespace jyb

#define JYB_LOG_MALLOC_ERROR() ::jyb::log_malloc_error(__LINE__, __func__)
