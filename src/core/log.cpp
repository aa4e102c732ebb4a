#include "core/log.h"

#include <stdarg.h>

#include "core/os.h"
#include "logger.h"

namespace jyb {

ConsoleGuard::ConsoleGuard() : held_(HAL_OS_IsSchedulerStart() != 0) {
    if (held_) HAL_OS_BlockSemaphoreTake(&s_LogDbgSemaphore);
}

ConsoleGuard::~ConsoleGuard() {
    // A scheduler started while the guard was held finds nothing to give back.
    if (held_) HAL_OS_BlockSemaphoreGive(s_LogDbgSemaphore);
}

void log_printf(const char *fmt, ...) {
    ConsoleGuard guard;
    va_list ap;
    va_start(ap, fmt);
    rtl_vprintf(fmt, ap);
    va_end(ap);
}

void log_malloc_error(int line, const char *func) {
    log_printf("[malloc] Error at line %d in func %s!!!\r\n", line, func);
}

}  // namespace jyb
