// The platform console. rtl_printf prints one formatted text; the firmware
// serialises its own lines with the console guard (src/core/log.h).
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int rtl_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int rtl_vprintf(const char *fmt, __builtin_va_list ap) __attribute__((format(printf, 1, 0)));
int rtl_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
