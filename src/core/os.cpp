#include "core/os.h"

#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "logger.h"

extern "C" int HAL_OS_CreatTask(pTaskFunction pxTaskCode, const char *pcName, uint16_t usStackDepth,
                                uint32_t uxPriority, TaskHandle_t *xHandle) {
    if (xTaskGenericCreate(pxTaskCode, pcName, usStackDepth, nullptr, uxPriority, xHandle, nullptr, nullptr) ==
        pdPASS) {
        return jyb::ok();
    }
    jyb::log_printf("\n\r%s xTaskCreate failed\r\n", pcName);
    return jyb::fail(JYB_EFAIL);
}

extern "C" os_tick_t HAL_OS_GetSysTick(void) {
    // ticks * 1000 / rate, computed so that it wraps exactly with the tick count.
    static_assert(1000u % configTICK_RATE_HZ == 0 || configTICK_RATE_HZ % 1000u == 0, "tick rate");
    TickType_t ticks = xTaskGetTickCount();
    if constexpr (configTICK_RATE_HZ >= 1000u) {
        return static_cast<os_tick_t>(ticks / (configTICK_RATE_HZ / 1000u));
    } else {
        return static_cast<os_tick_t>(ticks * (1000u / configTICK_RATE_HZ));
    }
}

extern "C" const char *HAL_OS_GetTaskName(TaskHandle_t xHandle) { return pcTaskGetTaskName(xHandle); }

extern "C" unsigned char HAL_OS_IsSchedulerStart(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 1 : 0;
}

extern "C" void HAL_OS_BlockSemaphoreTake(void **pxSemaphore) {
    if (pxSemaphore == nullptr) return;
    void *sem = jyb::atomic_view(*pxSemaphore).load(std::memory_order_acquire);
    if (sem == nullptr) {
        // Two tasks may find the variable empty at once: the critical section
        // makes sure only one semaphore is ever stored in it.
        QueueHandle_t fresh = xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE);
        if (fresh == nullptr) {
            if (pxSemaphore == &s_LogDbgSemaphore) {
                rtl_printf("Create semaphore failed!\r\n");  // the guard would take this very semaphore
            } else {
                jyb::log_printf("Create semaphore failed!\r\n");
            }
            return;
        }
        xQueueGenericSend(fresh, nullptr, 0, queueSEND_TO_BACK);
        {
            jyb::CriticalSection cs;
            sem = jyb::atomic_view(*pxSemaphore).load(std::memory_order_acquire);
            if (sem == nullptr) {
                jyb::atomic_view(*pxSemaphore).store(static_cast<void *>(fresh), std::memory_order_release);
                sem = fresh;
                fresh = nullptr;
            }
        }
        if (fresh != nullptr) vQueueDelete(fresh);  // lost the race: use the stored one
    }
    while (xQueueGenericReceive(sem, nullptr, 0, pdFALSE) != pdTRUE) vTaskDelay(1);
}

extern "C" void HAL_OS_BlockSemaphoreGive(void *xSemaphore) {
    if (xSemaphore == nullptr) return;
    xQueueGenericSend(xSemaphore, nullptr, 0, queueSEND_TO_BACK);
    vTaskDelay(1);  // let a polling task have its turn
}

extern "C" void HAL_OS_BlockSemaphoreClear(void *xSemaphore) {
    if (xSemaphore == nullptr) return;
    vQueueDelete(xSemaphore);
}
