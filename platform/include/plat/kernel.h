// Kernel calls the firmware makes: the subset of a FreeRTOS-style API that the
// library and the system modules use. Declared here in our own words; the
// target links the real kernel, the host links platform/posix.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;
typedef void *TaskHandle_t;
typedef void *QueueHandle_t;
typedef void (*TaskFunction_t)(void *);
typedef struct MemoryRegion MemoryRegion_t; /* never used by the firmware: always null */

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define errQUEUE_FULL ((BaseType_t)0)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define configTICK_RATE_HZ 1000u

/* xTaskGetSchedulerState() */
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

/* xQueueGenericCreate() queue types and xQueueGenericSend() positions */
#define queueQUEUE_TYPE_BASE ((uint8_t)0)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3)
#define queueSEND_TO_BACK ((BaseType_t)0)

/* Tasks. Creation returns pdPASS, or a failure value when the task could not be made. */
BaseType_t xTaskGenericCreate(TaskFunction_t pxTaskCode, const char *pcName, uint16_t usStackDepth,
                              void *pvParameters, UBaseType_t uxPriority, TaskHandle_t *pxCreatedTask,
                              StackType_t *puxStackBuffer, const MemoryRegion_t *xRegions);
void vTaskDelete(TaskHandle_t xTask);        /* null deletes the calling task */
void vTaskDelay(TickType_t xTicksToDelay);
TickType_t xTaskGetTickCount(void);          /* wraps at 2^32 */
BaseType_t xTaskGetSchedulerState(void);
char *pcTaskGetTaskName(TaskHandle_t xTaskToQuery); /* null names the calling task */
void vTaskStartScheduler(void);

/* Queues (the firmware uses them only as binary semaphores: item size 0). */
QueueHandle_t xQueueGenericCreate(UBaseType_t uxQueueLength, UBaseType_t uxItemSize, uint8_t ucQueueType);
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void *pvItemToQueue, TickType_t xTicksToWait,
                             BaseType_t xCopyPosition);
BaseType_t xQueueGenericReceive(QueueHandle_t xQueue, void *pvBuffer, TickType_t xTicksToWait,
                                BaseType_t xJustPeeking);
void vQueueDelete(QueueHandle_t xQueue);

/* Critical sections nest; keep them short. */
void vPortEnterCritical(void);
void vPortExitCritical(void);

/* Kernel heap: the only allocator the firmware uses. */
void *pvPortMalloc(size_t xSize);
void vPortFree(void *pv);
size_t xPortGetFreeHeapSize(void);

#ifdef __cplusplus
}
#endif
