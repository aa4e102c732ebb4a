// The logger: debug lines and numbered reports beside the library's own
// guarded console prints. Both calls format like printf and never block for long.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The console semaphore: null until the first guarded print creates it. */
extern void *s_LogDbgSemaphore;

int LOG_Open(void);
void LOG_DBG_PRINTF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void OPP_Print(uint16_t group, uint16_t code, uint8_t level, const char *text);

/* Debug lines can be switched off and filtered by level (0 = everything). */
void LOG_SetEnabled(int enabled);
void LOG_SetLevel(uint8_t level);

#ifdef __cplusplus
}
#endif
