// OS layer: task creation, the millisecond tick, task names, the scheduler test
// and block semaphores (binary semaphores created on first use, taken by polling).
#pragma once
#include <stdint.h>

#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t os_tick_t;
typedef void (*pTaskFunction)(void *);

int HAL_OS_CreatTask(pTaskFunction pxTaskCode, const char *pcName, uint16_t usStackDepth, uint32_t uxPriority,
                     TaskHandle_t *xHandle);
os_tick_t HAL_OS_GetSysTick(void);
const char *HAL_OS_GetTaskName(TaskHandle_t xHandle);
void HAL_OS_BlockSemaphoreTake(void **pxSemaphore);
void HAL_OS_BlockSemaphoreGive(void *xSemaphore);
void HAL_OS_BlockSemaphoreClear(void *xSemaphore);
unsigned char HAL_OS_IsSchedulerStart(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: the board's system layer (PWM channels, watchdog) back to the
// state of power-on, everything it holds given back.
void bsp_reset();
}  // namespace jyb
#endif
