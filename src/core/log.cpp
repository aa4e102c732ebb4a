#include "core/log.h"

#include <stdarg.h>

#include "hal/os.h"
#include "logger.h"

namespace jyb {

void log_printf(const char *fmt, ...) {
    const bool guarded = HAL_OS_IsSchedulerStart() != 0;
    if (guarded) HAL_OS_BlockSemaphoreTake(&s_LogDbgSemaphore);
    va_list ap;
    va_start(ap, fmt);
    rtl_vprintf(fmt, ap);
    va_end(ap);
    if (HAL_OS_IsSchedulerStart() != 0) HAL_OS_BlockSemaphoreGive(s_LogDbgSemaphore);
}

void log_malloc_error(int line, const char *func) {
    log_printf("[malloc] Error at line %d in func %s!!!\r\n", line, func);
}

}  // namespace jyb
