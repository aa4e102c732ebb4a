// Size-only stand-ins of the kernel, heap, console and flash chip for the
// footprint image: they link, do nothing, and keep the platform's own code out
// of the figures (a real port brings its kernel and drivers, counted apart).
#include <stdarg.h>

#include "plat/console.h"
#include "plat/flash.h"
#include "plat/kernel.h"
#include "plat/wifi_drv.h"

extern "C" {

void *pvPortMalloc(size_t) { return nullptr; }
void vPortFree(void *) {}
size_t xPortGetFreeHeapSize(void) { return 0; }

BaseType_t xTaskGenericCreate(TaskFunction_t, const char *, uint16_t, void *, UBaseType_t, TaskHandle_t *,
                              StackType_t *, const MemoryRegion_t *) {
    return pdPASS;
}
void vTaskDelete(TaskHandle_t) {}
void vTaskDelay(TickType_t) {}
void DelayMs(uint32_t) {}
TickType_t xTaskGetTickCount(void) { return 0; }
BaseType_t xTaskGetSchedulerState(void) { return taskSCHEDULER_RUNNING; }
char *pcTaskGetTaskName(TaskHandle_t) { return nullptr; }
void vTaskStartScheduler(void) {
    for (;;) {
    }
}
QueueHandle_t xQueueGenericCreate(UBaseType_t, UBaseType_t, uint8_t) { return nullptr; }
BaseType_t xQueueGenericSend(QueueHandle_t, const void *, TickType_t, BaseType_t) { return pdFALSE; }
BaseType_t xQueueGenericReceive(QueueHandle_t, void *, TickType_t, BaseType_t) { return pdFALSE; }
void vQueueDelete(QueueHandle_t) {}
void vPortEnterCritical(void) {}
void vPortExitCritical(void) {}

int rtl_printf(const char *, ...) { return 0; }
int rtl_vprintf(const char *, va_list) { return 0; }
int rtl_sprintf(char *buf, const char *, ...) {
    buf[0] = '\0';
    return 0;
}

uint32_t flash_chip_size(void) { return 0x100000u; }
int flash_chip_read(uint32_t, uint8_t *, uint32_t) { return -1; }
int flash_chip_program(uint32_t, const uint8_t *, uint32_t) { return -1; }
int flash_chip_erase_sector(uint32_t) { return -1; }

int wifi_get_mac_address(char *) { return -1; }

}  // extern "C"
