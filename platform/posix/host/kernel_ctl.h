// Test and tool controls of the host kernel: clock, scheduler, task table,
// fault injection and heap counters. Not part of the firmware's platform API.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- clock --------------------------------------------------------------
 * real:   the tick follows the host's monotonic clock (1 tick = 1 ms).
 * scaled: the tick runs `scale` times faster than real time (JYB_TIME_SCALE).
 * manual: the tick only moves when a test advances it. A task's vTaskDelay then
 *         waits until the clock reaches its wake time; vTaskDelay called by a
 *         thread that is not a task advances the clock itself.
 * The tick count starts at `offset` (for wrap tests) when the scheduler starts. */
typedef enum { JYB_CLOCK_REAL = 0, JYB_CLOCK_SCALED = 1, JYB_CLOCK_MANUAL = 2 } jyb_clock_mode_t;

void jyb_host_clock_set(jyb_clock_mode_t mode, double scale, uint32_t offset);
/* Reads JYB_TIME_SCALE: unset or 1 gives real time, another number scaled time. */
void jyb_host_clock_from_env(void);
jyb_clock_mode_t jyb_host_clock_mode(void);
/* Manual clock: moves time forward by `ms`, stopping at every task wake-up on the
 * way and letting the woken tasks run until they block again. */
void jyb_host_clock_advance(uint32_t ms);
/* Manual clock: sets the tick count directly (no tasks are stepped). */
void jyb_host_clock_set_tick(uint32_t tick);

/* ---- scheduler ----------------------------------------------------------- */
/* Starts the scheduler and returns (vTaskStartScheduler starts it and blocks). */
void jyb_host_scheduler_start(void);
/* Suspends or resumes the scheduler state as xTaskGetSchedulerState reports it. */
void jyb_host_scheduler_suspend(int suspended);
/* Deletes every task, waits for their threads, and returns the kernel to its
 * state before the scheduler started (clock mode kept). Returns the number of
 * task threads that did not stop within the grace time. */
int jyb_host_kernel_reset(void);
/* Waits until every running task has blocked in a kernel call (at most
 * `timeout_ms` of real time); returns 1 when they all did. */
int jyb_host_wait_idle(uint32_t timeout_ms);

/* ---- tasks --------------------------------------------------------------- */
typedef struct {
    int exists;
    unsigned long priority;
    uint16_t stack_depth;
    uint64_t delays_done; /* vTaskDelay calls that have returned */
} jyb_task_info_t;

int jyb_host_task_count(void); /* tasks alive */
jyb_task_info_t jyb_host_task_info(const char *name);
/* Makes the next `count` task creations with this name fail (null: any name). */
void jyb_host_fail_task_create(const char *name, int count);
/* Makes the next `count` queue/semaphore creations fail. */
void jyb_host_fail_queue_create(int count);
/* On: every vPortExitCritical hands the processor on to another thread, so
 * that other tasks get in between any two critical sections (for tests of
 * code shared between tasks). Off again after jyb_host_kernel_reset. */
void jyb_host_yield_on_critical_exit(int on);
/* Number of kernel misuses seen since the last jyb_host_kernel_reset. Each is
 * also logged on stderr. A misuse is:
 *  - a binary semaphore given while it is already free: a lock released twice,
 *    or released by a task that never took it (a kernel without an owner check
 *    lets it pass, and the next two takers both get in);
 *  - a queue or semaphore deleted while a task waits on it.
 * The common test fixture fails a test that leaves this above 0. */
int jyb_host_kernel_misuse_count(void);

/* ---- critical sections -----------------------------------------------------
 * Inside vPortEnterCritical/vPortExitCritical a task may not allocate or free
 * kernel heap, print on the console, delay, wait on a queue or semaphore, or
 * create or delete a task or queue: the host kernel prints what was called and
 * aborts. On by default; off leaves such calls alone. Leaving a critical
 * section that was never entered always aborts. */
void jyb_host_critical_checks(int on);
/* Aborts, naming `what`, when the calling thread is inside a critical section
 * and the checks are on. The host port's heap and console call it. */
void jyb_host_check_not_critical(const char *what);

/* ---- heap ---------------------------------------------------------------- */
typedef struct {
    size_t bytes_in_use;
    size_t blocks_in_use;
    size_t peak_bytes;
    uint64_t allocations; /* successful ones, since start */
    uint64_t failures;
} jyb_heap_stats_t;

jyb_heap_stats_t jyb_host_heap_stats(void);
void jyb_host_heap_reset_peak(void);
/* The next allocation that fails is the `nth` from now (1 = the very next);
 * `count` allocations in a row fail from there. 0 disarms. */
void jyb_host_heap_fail_nth(unsigned nth, unsigned count);
/* Total heap the module has (xPortGetFreeHeapSize = total - in use). */
void jyb_host_heap_set_total(size_t bytes);

#ifdef __cplusplus
}
#endif
