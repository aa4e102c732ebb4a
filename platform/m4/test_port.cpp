// The kernel, heap, console and flash chip of the Cortex-M4 board port used by
// the tests and benchmarks under qemu: one thread, a manual tick, newlib's
// malloc behind the kernel heap with counters, the console on semihosting, and
// the flash chip in RAM with NOR rules (programming clears bits only).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "m4_board.h"
#include "plat/console.h"
#include "plat/flash.h"
#include "plat/kernel.h"
#include "plat/wifi_drv.h"

namespace {

// Keeps the board's state in file-level variables: the m4_ controls set or read them, and the
// kernel, console, flash and MAC calls act on them. Each heap block carries this header before its
// payload, so that freeing it can lower the counters by the right size. Semaphores come from the
// same heap, so they are counted and can be made to fail too. Delays move the tick instead of
// waiting, and a take that cannot succeed fails at once.
struct Block {
    size_t size;
    size_t pad;  // keeps the payload 8-byte aligned
};

m4_heap_stats_t g_heap;
// Allocations left until the forced failure; 0 means none is due.
unsigned g_fail_in;
constexpr size_t kHeapLimit = 256 * 1024;

uint32_t g_ticks;

bool g_capturing;
char g_capture[8192];
size_t g_capture_len;

const char *g_mac_text;

constexpr uint32_t kFlashSize = 1024 * 1024;
uint8_t g_flash[kFlashSize];
bool g_flash_ready;

// The array starts zero-filled, which on NOR flash would mean fully programmed, so the first
// access erases it.
void flash_ready() {
    if (!g_flash_ready) m4_flash_erase_all();
}

struct BinarySemaphore {
    bool given;
};

}  // namespace

extern "C" {

void m4_heap_stats(m4_heap_stats_t *out) { *out = g_heap; }
void m4_heap_fail_nth(unsigned n) { g_fail_in = n; }

void *pvPortMalloc(size_t xSize) {
    // With 3 armed, two calls pass and the third fails; the count is then 0, so the failure
    // happens once. Requests refused by the next check count as well.
    if (g_fail_in > 0 && --g_fail_in == 0) return nullptr;
    // The limit covers payload bytes only, not the headers or malloc's own overhead.
    if (xSize == 0 || g_heap.bytes_in_use + xSize > kHeapLimit) return nullptr;
    auto *b = static_cast<Block *>(malloc(sizeof(Block) + xSize));
    if (b == nullptr) return nullptr;
    b->size = xSize;
    g_heap.bytes_in_use += xSize;
    g_heap.blocks_in_use++;
    g_heap.allocations++;
    if (g_heap.bytes_in_use > g_heap.peak_bytes) g_heap.peak_bytes = g_heap.bytes_in_use;
    return b + 1;
}

void vPortFree(void *pv) {
    if (pv == nullptr) return;
    // The header sits just below the payload, so pv must be a pointer that pvPortMalloc returned.
    Block *b = static_cast<Block *>(pv) - 1;
    g_heap.bytes_in_use -= b->size;
    g_heap.blocks_in_use--;
    free(b);
}

size_t xPortGetFreeHeapSize(void) { return kHeapLimit - g_heap.bytes_in_use; }

void m4_ticks_set(uint32_t ticks) { g_ticks = ticks; }

BaseType_t xTaskGenericCreate(TaskFunction_t, const char *, uint16_t, void *, UBaseType_t, TaskHandle_t *,
                              StackType_t *, const MemoryRegion_t *) {
    return pdFAIL;  // one thread: the tests call the loops themselves
}
void vTaskDelete(TaskHandle_t) {}
// A loop that polls with delays reaches its time-out without real time passing.
void vTaskDelay(TickType_t xTicksToDelay) { g_ticks += xTicksToDelay; }
void DelayMs(uint32_t ms) { g_ticks += ms; }
TickType_t xTaskGetTickCount(void) { return g_ticks; }
BaseType_t xTaskGetSchedulerState(void) { return taskSCHEDULER_NOT_STARTED; }
char *pcTaskGetTaskName(TaskHandle_t) {
    static char name[] = "main";
    return name;
}
void vTaskStartScheduler(void) {}

// Length and item size are ignored: whatever is asked for, the result is one flag that starts
// empty, and no item data is carried.
QueueHandle_t xQueueGenericCreate(UBaseType_t, UBaseType_t, uint8_t) {
    auto *s = static_cast<BinarySemaphore *>(pvPortMalloc(sizeof(BinarySemaphore)));
    if (s != nullptr) s->given = false;
    return s;
}
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void *, TickType_t, BaseType_t) {
    auto *s = static_cast<BinarySemaphore *>(xQueue);
    // A second give before a take fails, as on a full queue of length one.
    if (s == nullptr || s->given) return pdFALSE;
    s->given = true;
    return pdTRUE;
}
BaseType_t xQueueGenericReceive(QueueHandle_t xQueue, void *, TickType_t, BaseType_t xJustPeeking) {
    auto *s = static_cast<BinarySemaphore *>(xQueue);
    if (s == nullptr || !s->given) return pdFALSE;  // one thread: waiting could never end
    if (!xJustPeeking) s->given = false;
    return pdTRUE;
}
void vQueueDelete(QueueHandle_t xQueue) { vPortFree(xQueue); }

void vPortEnterCritical(void) {}
void vPortExitCritical(void) {}

void m4_console_capture_begin(void) {
    g_capturing = true;
    g_capture_len = 0;
    g_capture[0] = '\0';
}

const char *m4_console_capture_end(size_t *len) {
    g_capturing = false;
    g_capture[g_capture_len] = '\0';
    if (len != nullptr) *len = g_capture_len;
    return g_capture;
}

int rtl_vprintf(const char *fmt, va_list ap) {
    if (!g_capturing) return vprintf(fmt, ap);
    const size_t room = sizeof(g_capture) - g_capture_len;
    const int n = vsnprintf(g_capture + g_capture_len, room, fmt, ap);
    // vsnprintf returns the length it wanted, not what it stored. With 8190 characters held, room
    // is 2; a 5-character text stores 1 and the length becomes 8191. Room thus stays at least 1
    // and the terminator always fits.
    if (n > 0) g_capture_len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    return n;
}

int rtl_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = rtl_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int rtl_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// Only the pointer is kept, so the text must stay valid while it is set.
void m4_wifi_set_mac_text(const char *text) { g_mac_text = text; }

int wifi_get_mac_address(char *mac) {
    if (g_mac_text == nullptr) return -1;
    strcpy(mac, g_mac_text);
    return 0;
}

void m4_flash_erase_all(void) {
    memset(g_flash, 0xFF, sizeof(g_flash));
    g_flash_ready = true;
}

uint32_t flash_chip_size(void) { return kFlashSize; }

int flash_chip_read(uint32_t addr, uint8_t *buf, uint32_t len) {
    flash_ready();
    // Comparing with the space left avoids a wrap in addr + len. At 0xFFFFF one byte is left, so a
    // length of 2 is refused.
    if (addr > kFlashSize || len > kFlashSize - addr) return -1;
    memcpy(buf, g_flash + addr, len);
    return 0;
}

int flash_chip_program(uint32_t addr, const uint8_t *buf, uint32_t len) {
    flash_ready();
    if (addr > kFlashSize || len > kFlashSize - addr) return -1;
    // The first and last byte must share a page. Length 0 skips the test because addr + len - 1
    // would fall before addr.
    if (len > 0 && addr / FLASH_CHIP_PAGE_SIZE != (addr + len - 1) / FLASH_CHIP_PAGE_SIZE) return -1;
    // Writing 0x3C over 0xF0 leaves 0x30; only an erase sets bits again.
    for (uint32_t i = 0; i < len; ++i) g_flash[addr + i] &= buf[i];
    return 0;
}

int flash_chip_erase_sector(uint32_t addr) {
    flash_ready();
    if (addr % FLASH_CHIP_SECTOR_SIZE != 0 || addr >= kFlashSize) return -1;
    memset(g_flash + addr, 0xFF, FLASH_CHIP_SECTOR_SIZE);
    return 0;
}

// SysTick: 24-bit down-counter at the core clock; the start-up file's handler
// counts the wraps.
extern volatile uint32_t m4_systick_wraps;

void m4_cycle_counter_start(void) {
    volatile uint32_t *const syst = reinterpret_cast<volatile uint32_t *>(0xE000E010u);
    syst[0] = 0;           // CSR: stop
    syst[1] = 0x00FFFFFFu; // RVR
    syst[2] = 0;           // CVR: any write clears it
    // Cleared while the counter is stopped, so no wrap can slip in between.
    m4_systick_wraps = 0;
    syst[0] = 7;           // processor clock, interrupt, enable
}

uint64_t m4_cycle_counter_read(void) {
    volatile uint32_t *const syst = reinterpret_cast<volatile uint32_t *>(0xE000E010u);
    uint32_t wraps, cur;
    // A wrap between the two reads would pair an old count with a reloaded counter, an error of
    // 2^24 cycles, so both are read again.
    do {
        wraps = m4_systick_wraps;
        cur = syst[2];
    } while (wraps != m4_systick_wraps);
    // The counter runs down: 2 wraps and a reading of 0xFFFFF0 give 2 * 16777216 + 15 = 33554447
    // cycles.
    return static_cast<uint64_t>(wraps) * 0x01000000u + (0x00FFFFFFu - cur);
}

}  // extern "C"
