// Debug lines are formatted into a bounded line buffer and printed whole under
// the console semaphore (when it exists and the scheduler runs), waiting for it
// a short bounded time: a debug line is never worth stalling a task for.
#include "logger.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "plat/console.h"
#include "plat/kernel.h"

extern "C" {
void *s_LogDbgSemaphore = nullptr;
}

namespace {

constexpr unsigned kLineMax = 256;
constexpr TickType_t kGuardWaitTicks = 20;

std::atomic<bool> g_enabled{true};
std::atomic<uint8_t> g_level{0};

void print_line(const char *line) {
    void *sem = std::atomic_ref<void *>(s_LogDbgSemaphore).load(std::memory_order_acquire);
    bool held = false;
    if (sem != nullptr && xTaskGetSchedulerState() == taskSCHEDULER_RUNNING)
        held = xQueueGenericReceive(sem, nullptr, kGuardWaitTicks, pdFALSE) == pdTRUE;
    rtl_printf("%s", line);
    if (held) xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK);
}

}  // namespace

extern "C" int LOG_Open(void) {
    g_enabled = true;
    g_level = 0;
    return 0;
}

extern "C" void LOG_SetEnabled(int enabled) { g_enabled = enabled != 0; }
extern "C" void LOG_SetLevel(uint8_t level) { g_level = level; }

extern "C" void LOG_DBG_PRINTF(const char *fmt, ...) {
    if (!g_enabled || fmt == nullptr) return;
    char line[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<unsigned>(n) >= sizeof line) {
        // Cut lines still end the line, so the next one starts cleanly.
        line[sizeof line - 3] = '\r';
        line[sizeof line - 2] = '\n';
    }
    print_line(line);
}

extern "C" void OPP_Print(uint16_t group, uint16_t code, uint8_t level, const char *text) {
    if (!g_enabled || text == nullptr || level < g_level) return;
    char line[kLineMax];
    snprintf(line, sizeof line, "[OPP %u.%u L%u] %s\r\n", group, code, level, text);
    print_line(line);
}
