// Controls of the Cortex-M4 board port for the tests and benchmarks that run
// on it under qemu (platform/m4/test_port.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel heap counters: bytes and blocks in use, the highest byte count seen. */
typedef struct {
    size_t bytes_in_use;
    size_t blocks_in_use;
    size_t peak_bytes;
    size_t allocations;
} m4_heap_stats_t;
void m4_heap_stats(m4_heap_stats_t *out);
/* The nth allocation from now fails (1 = the next one); 0 disarms. */
void m4_heap_fail_nth(unsigned n);

/* The kernel tick: a manual clock that vTaskDelay and DelayMs advance. */
void m4_ticks_set(uint32_t ticks);

/* Console capture: text printed through rtl_printf goes to a buffer instead of
 * the semihosting console until m4_console_capture_end, which terminates it and
 * returns it (valid until the next begin). */
void m4_console_capture_begin(void);
const char *m4_console_capture_end(size_t *len);

/* The 1 MiB NOR flash chip in RAM, all bytes erased (0xFF). */
void m4_flash_erase_all(void);

/* What wifi_get_mac_address answers (at most 17 characters); null: it fails. */
void m4_wifi_set_mac_text(const char *text);

/* SysTick at the core clock, counted across wraps by the start-up file. Under
 * qemu's -icount the core clock follows the instructions executed. */
void m4_cycle_counter_start(void);
uint64_t m4_cycle_counter_read(void);

#ifdef __cplusplus
}
#endif
