// Host flash controls: which image file backs the 1 MiB NOR flash, fault
// injection (failing reads, a power cut) and operation counters.
// Not part of the firmware's platform API.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JYB_HOST_FLASH_SIZE 0x100000u

/* Backs the flash with the image file at `path`, creating it erased (all 0xFF)
 * or extending a short one with 0xFF. Clears faults and counters: a power-on.
 * 0, or -1 when the file cannot be opened. */
int jyb_host_flash_open(const char *path);
/* The same with a fresh erased image in a temporary file that disappears on
 * close. Used on first access when nothing was opened (or the file named by
 * JYB_FLASH_IMAGE, when set). */
int jyb_host_flash_open_temp(void);
/* Powers the chip on again from its image file, as after a reset: the state is
 * what reached the file; faults and counters are cleared. 0, or -1. */
int jyb_host_flash_power_on(void);
void jyb_host_flash_close(void);

/* The next read that fails is the `nth` from now (1 = the very next), and
 * `count` reads in a row fail from there. 0 disarms. */
void jyb_host_flash_fail_reads(unsigned nth, unsigned count);
/* Power is cut during the erase/program operation that follows the next `ops`
 * ones: that operation takes effect on its first `partial_bytes` bytes only,
 * and every operation after it (reads too) fails without effect until
 * jyb_host_flash_power_on. */
void jyb_host_flash_cut_power_after(unsigned ops, uint32_t partial_bytes);
int jyb_host_flash_power_is_cut(void);

typedef struct {
    uint64_t reads;         /* read operations carried out */
    uint64_t failed_reads;  /* reads refused by fault injection or power cut */
    uint64_t programs;      /* page program operations (an interrupted one counts) */
    uint64_t erases;        /* sector erases (an interrupted one counts) */
} jyb_flash_stats_t;

jyb_flash_stats_t jyb_host_flash_stats(void);
/* Erases of the sector that holds `addr` since the last power-on or reset. */
uint32_t jyb_host_flash_sector_erases(uint32_t addr);
void jyb_host_flash_reset_counters(void);

#ifdef __cplusplus
}
#endif
